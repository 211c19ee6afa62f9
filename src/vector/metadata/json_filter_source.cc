/*
 * Adapts a JsonValue to FilterSource by wrapping a reference to one value. The child sources
 * created by member and by the visit loops refer into the same tree, so the root JsonValue must
 * outlive all of them. A type mismatch fails with InvalidArgument, and the message names both the
 * expected and the actual kind.
 */
#include "vector/metadata/json_filter_source.h"

#include "common/str_cat.h"

namespace vesk {

namespace {
// All three numeric types read as "number"; the final return only covers a type value outside the
// listed cases.
std::string_view kind_name(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::Null:
      return "null";
    case JsonValue::Type::Bool:
      return "boolean";
    case JsonValue::Type::UInt:
    case JsonValue::Type::Int:
    case JsonValue::Type::Float:
      return "number";
    case JsonValue::Type::String:
      return "string";
    case JsonValue::Type::Array:
      return "array";
    case JsonValue::Type::Object:
      return "object";
  }
  return "value";
}
}  // namespace

std::unique_ptr<FilterSource> JsonFilterSource::member(std::string_view key) const {
  const JsonValue* value = value_.find(key);
  return value == nullptr ? nullptr : std::make_unique<JsonFilterSource>(*value);
}

Result<void> JsonFilterSource::for_each_entry(const EntryVisitor& visit) const {
  for (const auto& [key, value] : value_.as_object()) {
    // The source passed to visit is a temporary that is valid only during that call.
    auto visited = visit(key, JsonFilterSource(value));
    if (!visited) return visited;
  }
  return {};
}

Result<void> JsonFilterSource::for_each_element(const ElementVisitor& visit) const {
  for (const JsonValue& element : value_.as_array()) {
    auto visited = visit(JsonFilterSource(element));
    if (!visited) return visited;
  }
  return {};
}

Result<std::vector<JsonValue>> JsonFilterSource::to_json_list() const {
  if (!value_.is_array()) {
    return Fail(ErrorCode::InvalidArgument, str_cat("expected an array, got ", kind_name(value_)));
  }
  // Returns a copy of the elements, independent of the document.
  return value_.as_array();
}

Result<double> JsonFilterSource::to_double() const {
  // Booleans are tested before numbers: {"$gte": true} compares against 1.0.
  if (value_.is_bool()) return value_.as_bool() ? 1.0 : 0.0;
  if (!value_.is_number()) {
    return Fail(ErrorCode::InvalidArgument, str_cat("expected a number, got ", kind_name(value_)));
  }
  return value_.as_double();
}

Result<std::string> JsonFilterSource::to_text() const {
  if (!value_.is_string()) {
    return Fail(ErrorCode::InvalidArgument, str_cat("expected a string, got ", kind_name(value_)));
  }
  return value_.as_string();
}

}  // namespace vesk
