// FilterSource: read access to one node of a filter document in the caller's own representation
// (a host-language dictionary, a JsonValue, ...), as parse_filter needs it.
//
// The parser walks the document lazily, in the document's own iteration order, and asks a node
// for a conversion only where the filter language needs one; so errors are reported in document
// order, and a conversion error (a key that is not text, an operand of the wrong type, a value
// with no JSON form) is the source's own error, passed up unchanged. Implementations decide what
// counts as a dictionary or a list (for instance whether subclasses do).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"

namespace vesk {

class FilterSource {
 public:
  using EntryVisitor = std::function<Result<void>(std::string_view key, const FilterSource& value)>;
  using ElementVisitor = std::function<Result<void>(const FilterSource& element)>;

  virtual ~FilterSource() = default;

  virtual bool is_dict() const = 0;
  virtual bool is_list() const = 0;

  // Dictionary access; callers check is_dict first. The value under `key`, or nullptr.
  virtual std::unique_ptr<FilterSource> member(std::string_view key) const = 0;
  // Visits the entries in the dictionary's order, stopping at the first error. A key that is not
  // text fails with the source's conversion error when the walk reaches it.
  virtual Result<void> for_each_entry(const EntryVisitor& visit) const = 0;
  // List access; callers check is_list first. Visits the elements in order, stopping at the
  // first error.
  virtual Result<void> for_each_element(const ElementVisitor& visit) const = 0;

  // Conversions, each failing with the source's own error for a value of the wrong type.
  virtual Result<JsonValue> to_json() const = 0;
  // Every element converted to JSON; fails unless the node is a list.
  virtual Result<std::vector<JsonValue>> to_json_list() const = 0;
  // The value as a 64-bit float (numbers and booleans); NaN and infinities pass through.
  virtual Result<double> to_double() const = 0;
  virtual Result<std::string> to_text() const = 0;
};

}  // namespace vesk
