/*
 * Checks that JsonValue objects keep their keys sorted and unique, that numbers compare with their
 * kind included, and that copying an object also copies its nested values.
 */
#include "common/json_value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk {
namespace {

TEST(JsonValue, ObjectsKeepSortedUniqueKeys) {
  JsonValue obj = JsonValue::object({{"b", JsonValue::integer(1)},
                                     {"a", JsonValue::integer(2)},
                                     {"b", JsonValue::integer(3)}});
  // The duplicate key "b" keeps its last value, 3, and members are stored sorted, so "a" is first.
  ASSERT_EQ(obj.as_object().size(), 2u);
  EXPECT_EQ(obj.as_object()[0].first, "a");
  EXPECT_EQ(obj.find("b")->as_uint(), 3u);
  EXPECT_EQ(obj.find("c"), nullptr);
  // set_member inserts in sorted position, so "aa" lands between "a" and "b".
  obj.set_member("aa", JsonValue::boolean(true));
  EXPECT_EQ(obj.as_object()[1].first, "aa");
  // Setting an existing key replaces its value rather than adding a second member.
  obj.set_member("a", JsonValue());
  EXPECT_TRUE(obj.find("a")->is_null());
}

TEST(JsonValue, NumbersKeepTheirKindAndCompareTyped) {
  EXPECT_EQ(JsonValue::integer(3).type(), JsonValue::Type::UInt);
  EXPECT_EQ(JsonValue::integer(-3).type(), JsonValue::Type::Int);
  // NaN and infinity are stored as null.
  EXPECT_TRUE(JsonValue::number(std::nan("")).is_null());
  EXPECT_TRUE(JsonValue::number(INFINITY).is_null());
  // Integer 1 and float 1.0 are unequal because the comparison includes the number's kind.
  EXPECT_NE(JsonValue::integer(1), JsonValue::number(1.0));
  EXPECT_EQ(JsonValue::number(2.5), JsonValue::number(2.5));
}

TEST(JsonValue, CopiesAreDeep) {
  JsonValue original = JsonValue::object(
      {{"list", JsonValue::array({JsonValue::string("x"), JsonValue::integer(-1)})}});
  JsonValue copy = original;
  // Changing the copy leaves the original's array intact, so the two do not share it.
  copy.set_member("list", JsonValue::string("changed"));
  EXPECT_TRUE(original.find("list")->is_array());
  EXPECT_EQ(original.find("list")->as_array()[0].as_string(), "x");
  JsonValue moved = std::move(copy);
  EXPECT_EQ(moved.find("list")->as_string(), "changed");
  EXPECT_NE(moved, original);
}

}  // namespace
}  // namespace vesk
