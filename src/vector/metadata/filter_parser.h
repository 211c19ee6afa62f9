// parse_filter: turns a filter document into a MetadataFilter.
//
// A document is a dictionary. "$and" / "$or" (a list of dictionaries) and "$not" (a dictionary)
// take precedence in that order and make every other key of their dictionary ignored. Otherwise
// each entry is a field condition, in the document's order: a dictionary value holds operators
// ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$contains"; an empty one adds nothing),
// any other value means equality with it. A single condition is the result itself; none or
// several are joined by And, in order.
//
// Parsing stops at the first error. The parser's own errors are the language's messages (and a
// nesting limit that keeps evaluation and destruction of the tree within the stack); conversion
// errors come from the FilterSource unchanged.
#pragma once

#include <cstddef>

#include "common/error.h"
#include "common/json_value.h"
#include "vector/metadata/filter_source.h"
#include "vector/metadata/metadata_filter.h"

namespace vesk {

// Deepest accepted nesting of "$and", "$or" and "$not" (the top-level dictionary is level 1).
inline constexpr size_t MAX_FILTER_DEPTH = 100;

// `document` must be a dictionary.
Result<MetadataFilter> parse_filter(const FilterSource& document);
// The same over a JSON object, whose keys are visited in sorted order.
Result<MetadataFilter> parse_filter(const JsonValue& document);

}  // namespace vesk
