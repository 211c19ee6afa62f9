/*
 * Pins down SparseVector::from_pairs: the sorting and deduplication it applies to input pairs, and
 * the exact error text for non-finite weights.
 */
#include "vector/sparse/sparse_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk {
namespace {

using Pairs = std::vector<std::pair<uint32_t, float>>;

TEST(SparseVectorTest, FromPairsSortsStablyAndKeepsTheFirstOfEachDimension) {
  struct Case {
    Pairs pairs;
    std::vector<uint32_t> indices;
    std::vector<float> values;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{{10, 0.5f}, {42, 1.2f}}, {10, 42}, {0.5f, 1.2f}},
      {{{42, 1.2f}, {10, 0.5f}}, {10, 42}, {0.5f, 1.2f}},
      {{{7, 1.0f}, {7, 2.0f}}, {7}, {1.0f}},
      {{{9, 3.0f}, {1, 0.0f}, {9, 4.0f}, {1, -1.0f}, {UINT32_MAX, -2.0f}},
       {1, 9, UINT32_MAX},
       {0.0f, 3.0f, -2.0f}},
  };
  for (const Case& c : cases) {
    auto v = SparseVector::from_pairs(c.pairs);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(std::vector<uint32_t>(v->indices().begin(), v->indices().end()), c.indices);
    EXPECT_EQ(std::vector<float>(v->values().begin(), v->values().end()), c.values);
  }
}

TEST(SparseVectorTest, NonFiniteWeightsAreRefusedNamingTheValue) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, const char*> cases[] = {
      {std::nanf(""), "sparse vector weights must be finite, found nan"},
      {inf, "sparse vector weights must be finite, found inf"},
      {-inf, "sparse vector weights must be finite, found -inf"},
  };
  for (const auto& [weight, message] : cases) {
    // The bad weight follows a valid pair.
    auto v = SparseVector::from_pairs({{1, 1.0f}, {2, weight}});
    ASSERT_FALSE(v);
    // The message names the value as nan, inf or -inf.
    EXPECT_EQ(v.error().message(), message);
  }
  // A duplicate that loses to an earlier pair is dropped before the check.
  EXPECT_TRUE(SparseVector::from_pairs({{3, 1.0f}, {3, inf}}));
}

}  // namespace
}  // namespace vesk
