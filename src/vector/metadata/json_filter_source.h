// JsonFilterSource: a FilterSource over a JsonValue document.
//
// Objects are dictionaries (visited in sorted key order) and arrays are lists. Every JsonValue
// converts to JSON; numbers and booleans convert to doubles (true is 1.0); only strings convert
// to text.
#pragma once

#include "vector/metadata/filter_source.h"

namespace vesk {

class JsonFilterSource final : public FilterSource {
 public:
  // `value` must outlive the source.
  explicit JsonFilterSource(const JsonValue& value) : value_(value) {}

  bool is_dict() const override { return value_.is_object(); }
  bool is_list() const override { return value_.is_array(); }
  std::unique_ptr<FilterSource> member(std::string_view key) const override;
  Result<void> for_each_entry(const EntryVisitor& visit) const override;
  Result<void> for_each_element(const ElementVisitor& visit) const override;
  Result<JsonValue> to_json() const override { return value_; }
  Result<std::vector<JsonValue>> to_json_list() const override;
  Result<double> to_double() const override;
  Result<std::string> to_text() const override;

 private:
  const JsonValue& value_;
};

}  // namespace vesk
