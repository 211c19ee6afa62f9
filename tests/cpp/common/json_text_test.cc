/*
 * Checks that JSON values written as text read back equal, that numbers keep their integer or
 * float kind through text, that malformed text is rejected, and that nesting depth is capped at
 * kMaxJsonDepth.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(JsonText, WritesCompactTextThatReadsBackEqual) {
  const JsonValue value = JsonValue::object({
      {"s", JsonValue::string("q\"\\\n\x01\xC3\xA9")},
      {"a", JsonValue::array({JsonValue::integer(-3), JsonValue::unsigned_integer(UINT64_MAX),
                              JsonValue::number(1.0), JsonValue::number(0.1),
                              JsonValue::number(1e300), JsonValue::boolean(false), JsonValue()})},
      {"o", JsonValue::empty_object()},
  });
  const std::string text = to_json_text(value);
  EXPECT_EQ(text,
            "{\"a\":[-3,18446744073709551615,1.0,0.1,1e+300,false,null],\"o\":{},"
            "\"s\":\"q\\\"\\\\\\n\\u0001\xC3\xA9\"}");
  EXPECT_EQ(*parse_json_text(text), value);
}

TEST(JsonText, NumbersKeepTheirKind) {
  // A non-negative integer literal parses as UInt and a negative one as Int.
  EXPECT_EQ(parse_json_text("1")->type(), JsonValue::Type::UInt);
  EXPECT_EQ(parse_json_text("-1")->type(), JsonValue::Type::Int);
  EXPECT_EQ(parse_json_text("1.0")->type(), JsonValue::Type::Float);
  EXPECT_EQ(parse_json_text(to_json_text(JsonValue::number(2.0)))->type(), JsonValue::Type::Float);
}

TEST(JsonText, MalformedTextFails) {
  for (const char* text : {"", "{", "[1,]", "{\"a\"}", "nul", "1 2", "\"\xFF\"", "[1]x"}) {
    EXPECT_FALSE(parse_json_text(text).has_value()) << text;
  }
}

TEST(JsonText, NestingIsBounded) {
  // Exactly kMaxJsonDepth nested arrays parse, and one more fails.
  const std::string deep_ok(kMaxJsonDepth, '[');
  EXPECT_TRUE(parse_json_text(deep_ok + std::string(kMaxJsonDepth, ']')).has_value());
  const std::string too_deep(kMaxJsonDepth + 1, '[');
  EXPECT_FALSE(parse_json_text(too_deep + std::string(kMaxJsonDepth + 1, ']')).has_value());
  // Far deeper input fails without exhausting the stack.
  EXPECT_FALSE(parse_json_text(std::string(1000000, '[')).has_value());
}

}  // namespace
}  // namespace vesk
