#include "common/json_text.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/str_cat.h"

namespace vesk {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_float(std::string& out, double value) {
  char buffer[32];
  // std::to_chars with no format gives the shortest text that reads back as the same double, and
  // 32 bytes hold the longest such form. Only finite values reach here, because JsonValue::number
  // stores no NaN or infinity.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view digits(buffer, static_cast<size_t>(end - buffer));
  // 2.5 already has '.', and 1e+20 has 'e'; only a form like "1" gets ".0" added.
  out.append(digits);
  // "1" would read back as an integer.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_value(std::string& out, const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::Null: out += "null"; break;
    case JsonValue::Type::Bool: out += value.as_bool() ? "true" : "false"; break;
    case JsonValue::Type::UInt: out += str_cat(value.as_uint()); break;
    case JsonValue::Type::Int: out += str_cat(value.as_int()); break;
    case JsonValue::Type::Float: append_float(out, value.as_float()); break;
    case JsonValue::Type::String: append_escaped(out, value.as_string()); break;
    case JsonValue::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      break;
    }
    case JsonValue::Type::Object: {
      out.push_back('{');
      bool first = true;
      // Members come out in stored order, which JsonValue::object keeps sorted by key with no
      // duplicate keys.
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_escaped(out, key);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
      break;
    }
  }
}

// Builds a JsonValue from parser events. Open arrays and objects wait on `open_`; a finished
// value goes into the innermost open container, or becomes the result at the top level.
class JsonBuilder {
 public:
  using json = nlohmann::json;

  // Each callback returns true to let the parse go on; fail returns false, which makes sax_parse
  // stop at once.
  bool null() { return add(JsonValue()); }
  bool boolean(bool b) { return add(JsonValue::boolean(b)); }
  bool number_integer(json::number_integer_t i) { return add(JsonValue::integer(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return add(JsonValue::unsigned_integer(u)); }
  // The number's source text is ignored, and the double goes through JsonValue::number.
  bool number_float(json::number_float_t f, const json::string_t&) {
    return add(JsonValue::number(f));
  }
  bool string(json::string_t& s) { return add(JsonValue::string(std::move(s))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  // The key waits on the innermost open object until its value arrives in add, which moves it into
  // the new member.
  bool key(json::string_t& k) {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(JsonValue::object(std::move(open_.back().members))); }
  bool end_array() { return close(JsonValue::array(std::move(open_.back().elements))); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  // A recorded failure wins over any partial result.
  Result<JsonValue> take() {
    if (error_) return Fail(ErrorCode::InvalidArgument, *error_);
    return std::move(result_);
  }

 private:
  struct Open {
    bool is_object;
    JsonValue::Array elements;
    JsonValue::Object members;
    std::string key;
  };

  bool open(bool is_object) {
    // Counts the containers already open: the 4096th nested '[' is accepted and the 4097th fails.
    if (open_.size() >= kMaxJsonDepth) {
      return fail(str_cat("JSON nesting deeper than ", kMaxJsonDepth));
    }
    open_.push_back(Open{is_object, {}, {}, {}});
    return true;
  }
  bool close(JsonValue value) {
    // The container is popped before its value is added, so the value lands in its parent or
    // becomes the result.
    open_.pop_back();
    return add(std::move(value));
  }
  bool add(JsonValue value) {
    if (open_.empty()) {
      result_ = std::move(value);
    } else if (open_.back().is_object) {
      open_.back().members.emplace_back(std::move(open_.back().key), std::move(value));
    } else {
      open_.back().elements.push_back(std::move(value));
    }
    return true;
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::vector<Open> open_;
  JsonValue result_;
  std::optional<std::string> error_;
};

}  // namespace

std::string to_json_text(const JsonValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

Result<JsonValue> parse_json_text(std::string_view text) {
  JsonBuilder builder;
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  auto result = builder.take();
  // sax_parse may return false with no message recorded here; that case still fails, with a
  // generic message.
  if (!parsed && result) return Fail(ErrorCode::InvalidArgument, "Invalid JSON text");
  return result;
}

}  // namespace vesk
