// Freezing an SQ8 segment that never reached its training size trains it, so every frozen SQ8
// segment holds codes; its searches still answer with the store slots.

#include <gtest/gtest.h>

#include <cmath>

#include "segment_fixtures.h"

namespace vesk {
namespace {

using testing::kDimensions;
using testing::random_vectors;
using testing::small_params;

TEST(QuantizedFreezeTest, FreezingTrainsASmallSegment) {
  const auto vectors = random_vectors(50, 21);
  auto segment = MutableSegment::new_quantized(kDimensions, small_params(), Metric::L2).value();
  for (uint32_t i = 0; i < vectors.size(); ++i) {
    segment.insert_with_slot(vectors[i], 1000 + 2 * i).value();
  }
  ASSERT_FALSE(segment.index().storage().sq8_trained());

  const auto frozen = FrozenSegment::from_mutable(std::move(segment));
  const NodeStorage& storage = frozen.index().storage();
  ASSERT_TRUE(storage.sq8_trained());
  EXPECT_EQ(storage.norms().size(), vectors.size());
  EXPECT_EQ(storage.sq8_sums().size(), vectors.size());
  // Freezing renumbers the nodes: each one's codes follow its slot.
  for (uint32_t n = 0; n < vectors.size(); ++n) {
    const uint32_t input = (storage.slot(n) - 1000) / 2;
    ASSERT_LT(input, vectors.size());
    const auto codes = storage.quantized_vector(n);
    EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.end()),
              storage.sq8_params()->quantize(vectors[input]).data);
  }
  // Searching all 50 nodes finds each vector itself, at an estimated distance near 0 (never
  // below: the estimate may be, the reported distance is a number).
  for (uint32_t i : {0u, 17u, 49u}) {
    const auto hits = frozen.search(vectors[i], 1, 50);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].slot, 1000 + 2 * i);
    EXPECT_GE(hits[0].distance, 0.0f);
    EXPECT_LT(hits[0].distance, 0.1f);
  }
}

}  // namespace
}  // namespace vesk
