// JSON text: compact serialisation of JsonValue and parsing of untrusted JSON text.
//
// The text form is what the files and the write-ahead log keep for metadata. Writing is compact
// (no whitespace), object members in the value's (sorted) order, floats in their shortest
// round-trip form and always with a fraction or exponent so that they read back as floats.
// Parsing never recurses on the input's nesting: arrays and objects are built on an explicit
// stack, and nesting deeper than kMaxJsonDepth is refused, so hostile text cannot exhaust the
// call stack (neither here nor when the parsed value is destroyed).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_value.h"

namespace vesk {

inline constexpr size_t kMaxJsonDepth = 4096;

std::string to_json_text(const JsonValue& value);

// The value held in `text`, which must be one complete JSON document in UTF-8.
Result<JsonValue> parse_json_text(std::string_view text);

}  // namespace vesk
