/*
 * Checks parse_filter, which turns a filter document into a MetadataFilter tree or reports the
 * first error. The table tests pass JsonValue documents built by json(). parse_ordered instead
 * goes through the FilterSource interface via OrderedSource, so key order comes from the text and
 * value conversion failures carry OrderedSource's own TypeError messages. The tests cover tree
 * shapes, exact error messages, source order of conditions and errors, $and taking precedence over
 * $or, and the MAX_FILTER_DEPTH nesting limit.
 */
#include "vector/metadata/filter_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "test_json.h"

namespace vesk {
namespace {

using testing::json;
using testing::OrderedJson;
using testing::OrderedSource;
using F = MetadataFilter;

// OrderedSource only refers to the document, so it stays valid only because parse_filter returns
// before the local document is destroyed.
Result<MetadataFilter> parse_ordered(std::string_view text) {
  OrderedJson document = OrderedJson::parse(text);
  return parse_filter(OrderedSource(document));
}

// A filter document and the exact tree parse_filter must build from it.
struct ParseCase {
  std::string document;
  MetadataFilter expected;
};

TEST(FilterParser, BuildsTheFilterTree) {
  // Several conditions, on one field or across fields, become one And of leaves in order, while a
  // lone condition stays a bare leaf. $gt converts true to 1.0. When $and is present, the other
  // keys are dropped, and $or likewise drops a sibling $not. An unknown "$nor" at top level is
  // taken as a field name.
  const ParseCase cases[] = {
      {R"({})", F::And{}},
      {R"({"x": {}})", F::And{}},
      {R"({"a": 1})", F::Eq{"a", json("1")}},
      {R"({"a": 1.0})", F::Eq{"a", json("1.0")}},
      {R"({"a": [1, "b"]})", F::Eq{"a", json(R"([1, "b"])")}},
      {R"({"a": null})", F::Eq{"a", JsonValue()}},
      {R"({"a": 1, "b": 2})", F::And{{F::Eq{"a", json("1")}, F::Eq{"b", json("2")}}}},
      {R"({"age": {"$gte": 18, "$lt": 65}})", F::And{{F::Gte{"age", 18}, F::Lt{"age", 65}}}},
      {R"({"x": {"$eq": {"a": 1}}})", F::Eq{"x", json(R"({"a": 1})")}},
      {R"({"x": {"$ne": "s"}})", F::Ne{"x", json(R"("s")")}},
      {R"({"x": {"$gt": true}})", F::Gt{"x", 1.0}},
      {R"({"x": {"$lte": -2.5}})", F::Lte{"x", -2.5}},
      {R"({"x": {"$in": [1, "a", null]}})", F::In{"x", json(R"([1, "a", null])").as_array()}},
      {R"({"x": {"$in": []}})", F::In{"x", {}}},
      {R"({"x": {"$contains": ""}})", F::Contains{"x", ""}},
      {R"({"$and": [{"a": 1}], "b": 2})", F::And{{F::Eq{"a", json("1")}}}},
      {R"({"$and": []})", F::And{}},
      {R"({"$or": [{"a": 1}, {"b": 2}], "$not": {"c": 3}})",
       F::Or{{F::Eq{"a", json("1")}, F::Eq{"b", json("2")}}}},
      {R"({"$not": {"$not": {"x": 1}}})", F::Not(F(F::Not(F::Eq{"x", json("1")})))},
      {R"({"$nor": 1})", F::Eq{"$nor", json("1")}},
      {R"({"a.b": {"$contains": "z"}})", F::Contains{"a.b", "z"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_filter(json(c.document));
    // On failure, prints the parser's error message next to the document.
    ASSERT_TRUE(parsed) << c.document << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.document;
  }
}

TEST(FilterParser, ReportsTheFirstErrorWithTheLanguageMessages) {
  // Each pair is a document and its exact message. Operator names are case sensitive, logical
  // operators are refused inside a field's operator dict, and an unknown operator deep inside
  // $and, $or and $not still surfaces.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"$and": {"a": 1}})", "$and must be an array of filters"},
      {R"({"$and": [{"a": 1}, 5]})", "Each $and element must be a dict"},
      {R"({"$or": "a"})", "$or must be an array of filters"},
      {R"({"$or": [[]]})", "Each $or element must be a dict"},
      {R"({"$not": [{"a": 1}]})", "$not must be a filter dict"},
      {R"({"x": {"a": 1}})", "Unknown filter operator: a"},
      {R"({"x": {"$GT": 1}})", "Unknown filter operator: $GT"},
      {R"({"x": {"$and": [{"a": 1}]}})", "Unknown filter operator: $and"},
      {R"({"$and": [{"$or": [{"$not": {"x": {"$regex": "a"}}}]}]})",
       "Unknown filter operator: $regex"},
      {R"({"x": {"$in": 1}})", "expected an array, got number"},
      {R"({"x": {"$contains": 1}})", "expected a string, got number"},
      {R"({"x": {"$gt": "10"}})", "expected a number, got string"},
      {R"({"x": {"$gte": null}})", "expected a number, got null"},
  };
  for (const auto& [document, message] : cases) {
    auto parsed = parse_filter(json(document));
    ASSERT_FALSE(parsed) << document;
    EXPECT_EQ(parsed.error().message(), message) << document;
  }
}

// A host dictionary keeps insertion order; conditions and the first error follow it.
TEST(FilterParser, FollowsTheSourceOrder) {
  // The result is one flat And in source order: b's equality, then a's $lt before its $gt.
  auto parsed = parse_ordered(R"({"b": 2, "a": {"$lt": 5, "$gt": 1}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (F::And{{F::Eq{"b", json("2")}, F::Lt{"a", 5}, F::Gt{"a", 1}}}));

  // Both keys are invalid, and the error of the earlier key "z" is the one reported.
  auto first_error = parse_ordered(R"({"z": {"$bad": 1}, "a": {"$in": 3}})");
  ASSERT_FALSE(first_error);
  EXPECT_EQ(first_error.error().message(), "Unknown filter operator: $bad");

  // The earlier key still decides, even when its failure is OrderedSource's conversion error
  // rather than an unknown operator.
  auto conversion_first = parse_ordered(R"({"z": {"$in": 3}, "a": {"$bad": 1}})");
  ASSERT_FALSE(conversion_first);
  EXPECT_EQ(conversion_first.error().message(), "TypeError: not a list");

  // "$and" wins over "$or" whatever the order of the keys.
  auto precedence = parse_ordered(R"({"$or": 5, "$and": [{"a": 1}]})");
  // The $or value 5 would be an error, yet parsing succeeds, so $or is not examined once $and is
  // present.
  ASSERT_TRUE(precedence);
  EXPECT_EQ(*precedence, (F::And{{F::Eq{"a", json("1")}}}));
}

TEST(FilterParser, RefusesNestingBeyondTheLimit) {
  // Wraps {"x": 1} in levels - 1 $not dicts, so nested(3) is {"$not": {"$not": {"x": 1}}}, three
  // levels counting the leaf.
  auto nested = [](size_t levels) {
    std::string text = R"({"x": 1})";
    for (size_t i = 1; i < levels; ++i) text = R"({"$not": )" + text + "}";
    return parse_filter(json(text));
  };
  // Exactly MAX_FILTER_DEPTH levels parse, and one more fails with the message naming 100.
  EXPECT_TRUE(nested(MAX_FILTER_DEPTH));
  auto too_deep = nested(MAX_FILTER_DEPTH + 1);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "Filter nesting exceeds 100 levels");

  // Each $or wrapper adds a list and a dict. MAX_FILTER_DEPTH wrappers over the leaf therefore
  // make one level more than allowed, and this must fail too.
  std::string lists = R"({"x": 1})";
  for (size_t i = 0; i < MAX_FILTER_DEPTH; ++i) lists = R"({"$or": [)" + lists + "]}";
  EXPECT_FALSE(parse_filter(json(lists)));
}

}  // namespace
}  // namespace vesk
