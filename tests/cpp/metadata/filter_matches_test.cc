/*
 * Checks MetadataFilter::matches on JSON metadata. Most filters come from parse_filter over
 * literal documents, and a few are built directly from the Lt, Gte, Gt, Not and Eq alternatives.
 * The table test runs each filter, metadata and expected triple, and a filter must parse before it
 * is matched. The remaining tests cover NaN and infinite comparison bounds, the shared
 * DEFAULT_METADATA object, and whether a copied filter keeps its own tree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_json.h"
#include "vector/metadata/default_metadata.h"
#include "vector/metadata/filter_parser.h"
#include "vector/metadata/metadata_filter.h"

namespace vesk {
namespace {

using testing::json;
using F = MetadataFilter;

// One table row: filter JSON text, metadata JSON text, and the result matches must give.
struct MatchCase {
  std::string filter;
  std::string metadata;
  bool expected;
};

TEST(FilterMatches, AnswersEachOperatorWithTypedJsonEquality) {
  // Rows worth tracing: "a.b" is one literal key, not a path. Object equality ignores member order
  // but array equality does not. 18446744073709551615 exceeds int64 and, read as a double (about
  // 1.8e19), is below 1e20. The filters {} and {"x": {}} match even the non-object 5, while "$or":
  // [] matches nothing.
  const MatchCase cases[] = {
      // Equality is typed: integers and floats of the same value differ.
      {R"({"x": 1})", R"({"x": 1})", true},
      {R"({"x": 1})", R"({"x": 1.0})", false},
      {R"({"x": 1.0})", R"({"x": 1.0})", true},
      {R"({"x": -3})", R"({"x": -3})", true},
      {R"({"x": 1})", R"({"x": true})", false},
      {R"({"x": "1"})", R"({"x": 1})", false},
      {R"({"x": null})", R"({"x": null})", true},
      {R"({"x": null})", R"({})", false},
      {R"({"x": [1, 2]})", R"({"x": [1, 2]})", true},
      {R"({"x": [1, 2]})", R"({"x": [2, 1]})", false},
      {R"({"x": {"$eq": {"a": 1, "b": [true]}}})", R"({"x": {"b": [true], "a": 1}})", true},
      {R"({"x": {"$eq": {"a": 1}}})", R"({"x": {"a": 1, "b": 2}})", false},
      {R"({"a.b": 1})", R"({"a": {"b": 1}})", false},
      {R"({"a.b": 1})", R"({"a.b": 1})", true},
      // Ne is true for absent fields.
      {R"({"x": {"$ne": 1}})", R"({})", true},
      {R"({"x": {"$ne": 1}})", R"({"x": 1})", false},
      {R"({"x": {"$ne": 1}})", R"({"x": 1.0})", true},
      // Comparisons read any number as a double and refuse everything else.
      {R"({"x": {"$gt": 5}})", R"({"x": "10"})", false},
      {R"({"x": {"$gt": 5}})", R"({})", false},
      {R"({"x": {"$gt": 5}})", R"({"x": 5.5})", true},
      {R"({"x": {"$gt": 5}})", R"({"x": 5})", false},
      {R"({"x": {"$gte": 5}})", R"({"x": 5})", true},
      {R"({"x": {"$lt": 0}})", R"({"x": -1})", true},
      {R"({"x": {"$lte": -1}})", R"({"x": -1.0})", true},
      {R"({"x": {"$lt": 1e20}})", R"({"x": 18446744073709551615})", true},
      {R"({"x": {"$gt": 1}})", R"({"x": true})", false},
      // In stops at JSON equality with any listed value.
      {R"({"x": {"$in": [1, "a"]}})", R"({"x": "a"})", true},
      {R"({"x": {"$in": [1, "a"]}})", R"({"x": 1.0})", false},
      {R"({"x": {"$in": []}})", R"({"x": 1})", false},
      {R"({"x": {"$in": [[1]]}})", R"({"x": [1]})", true},
      // Contains looks into strings only, byte-exact.
      {R"({"tags": {"$contains": "a"}})", R"({"tags": "banana"})", true},
      {R"({"tags": {"$contains": "a"}})", R"({"tags": ["a"]})", false},
      {R"({"tags": {"$contains": "A"}})", R"({"tags": "banana"})", false},
      {R"({"x": {"$contains": ""}})", R"({"x": ""})", true},
      {R"({"x": {"$contains": ""}})", R"({"x": 3})", false},
      // And / Or / Not.
      {R"({})", R"({"x": 1})", true},
      {R"({"x": {}})", R"(5)", true},
      {R"({"$or": []})", R"({"x": 1})", false},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2})", true},
      {R"({"a": 1, "b": 2})", R"({"a": 1})", false},
      {R"({"$or": [{"a": 1}, {"b": 2}]})", R"({"b": 2})", true},
      {R"({"$not": {"x": 1}})", R"({})", true},
      {R"({"$not": {"x": 1}})", R"({"x": 1})", false},
      {R"({"$not": {"$not": {"x": 1}}})", R"({"x": 1})", true},
      {R"({"$not": {"$not": {"$not": {"x": 1}}}})", R"({"x": 1})", false},
      {R"({"$and": [{"$not": {"x": 1}}, {"$or": [{"y": 2}]}]})", R"({"y": 2})", true},
      // Metadata that is not an object has no fields.
      {R"({"x": 1})", R"([1])", false},
      {R"({"x": {"$ne": 1}})", R"("x")", true},
  };
  for (const auto& c : cases) {
    // json() keeps "1" an integer and "1.0" a float, which the typed-equality rows rely on.
    auto filter = parse_filter(json(c.filter));
    // Stops the test at the first filter that does not parse and names it.
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->matches(json(c.metadata)), c.expected) << c.filter << " on " << c.metadata;
  }
}

// A NaN bound makes both Lt and Gte false, as IEEE comparisons with NaN are, so Not of the failing
// Lt is true. Infinite bounds act as ordinary extremes: 1e308 is below inf and above -inf, but not
// at or above inf.
TEST(FilterMatches, NaNAndInfiniteBoundsNeverFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A finite value near the top of the double range, so only a true infinity lies above it.
  JsonValue big = json(R"({"x": 1e308})");
  EXPECT_FALSE(F(F::Lt{"x", nan}).matches(big));
  EXPECT_FALSE(F(F::Gte{"x", nan}).matches(big));
  EXPECT_TRUE(F(F::Not(F::Lt{"x", nan})).matches(big));
  EXPECT_FALSE(F(F::Gte{"x", inf}).matches(big));
  EXPECT_TRUE(F(F::Lt{"x", inf}).matches(big));
  EXPECT_TRUE(F(F::Gt{"x", -inf}).matches(big));
}

TEST(FilterMatches, DefaultMetadataIsAnEmptyObject) {
  // Comparing addresses shows each call returns the same object. Being an empty object, it matches
  // Ne and Not, but not $in [null], because an absent field is not a null value.
  const JsonValue& empty = DEFAULT_METADATA();
  EXPECT_EQ(&empty, &DEFAULT_METADATA());
  EXPECT_TRUE(empty.is_object());
  EXPECT_TRUE(empty.as_object().empty());
  EXPECT_TRUE(parse_filter(json(R"({"x": {"$ne": 1}})"))->matches(empty));
  EXPECT_TRUE(parse_filter(json(R"({"$not": {"x": 1}})"))->matches(empty));
  EXPECT_FALSE(parse_filter(json(R"({"x": {"$in": [null]}})"))->matches(empty));
}

TEST(FilterMatches, CopiesAreDeep) {
  // The copy must own its Not child. Reassigning the original to an Eq on y afterwards must leave
  // the copy's Not(x == 1) unchanged.
  F original = F::Not(F::Eq{"x", json("1")});
  F copy = original;
  original = F::Eq{"y", json("2")};
  EXPECT_EQ(copy, F(F::Not(F::Eq{"x", json("1")})));
  // Not(x == 1) on {"x": 1} is false, so the copy still evaluates its own tree.
  EXPECT_FALSE(copy.matches(json(R"({"x": 1})")));
}

}  // namespace
}  // namespace vesk
