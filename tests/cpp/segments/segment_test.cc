/*
 * Tests a single segment. A MutableSegment builds an HNSW index and reports each node by the slot
 * given at insertion, and its capacity decides when it is full. FrozenSegment::from_mutable
 * renumbers the nodes, but each slot keeps its vector and searches answer as before. Filtered
 * search returns only slots that pass the predicate, and exact searches are checked against
 * brute_force.
 */
#include "vector/segments/segment.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "segment_fixtures.h"

namespace vesk::testing {
namespace {

constexpr size_t kCount = 120;
// Larger than kCount's 120 nodes, so searches with this ef are exact.
constexpr size_t kExactEf = 256;

// Capacity 1000 is never reached by these tests. Each insert must return the node id equal to its
// insertion index.
MutableSegment filled_segment(const std::vector<std::vector<float>>& vectors,
                              const std::vector<uint32_t>& slots, Metric metric) {
  auto segment =
      MutableSegment::with_capacity(kDimensions, small_params(), metric, 1000).value();
  for (size_t i = 0; i < vectors.size(); ++i) {
    EXPECT_EQ(segment.insert_with_slot(vectors[i], slots[i]).value(), i);
  }
  return segment;
}

TEST(MutableSegmentTest, SearchAnswersWithTheSlotsGivenAtInsertion) {
  const auto vectors = random_vectors(kCount, 1);
  const auto slots = spread_slots(kCount);
  const auto segment = filled_segment(vectors, slots, Metric::L2);
  ASSERT_EQ(segment.slots().size(), kCount);
  EXPECT_EQ(segment.len(), kCount);

  const auto results = segment.search(vectors[7], 5, kExactEf).value();
  EXPECT_EQ(hits_of(results), brute_force(vectors, slots, vectors[7], 5, Metric::L2));
}

TEST(MutableSegmentTest, NodeWithoutSlotEntryReportsItsNodeId) {
  const auto vectors = random_vectors(6, 2);
  auto index = HNSWIndex::create(kDimensions, small_params(), Metric::L2).value();
  for (const auto& v : vectors) ASSERT_TRUE(index.insert(v).has_value());
  // Only three slots are given for six nodes. Nodes 0–2 report slots 500–502, and nodes 3–5 report
  // their own node id instead.
  const auto segment = MutableSegment::from_index(std::move(index), {500, 501, 502}, 100);

  for (uint32_t node = 0; node < vectors.size(); ++node) {
    const auto top = segment.search(vectors[node], 1, 16).value();
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].slot, node < 3 ? 500 + node : node);
  }
}

TEST(MutableSegmentTest, FailedInsertAppendsNoSlot) {
  auto segment =
      MutableSegment::with_capacity(kDimensions, small_params(), Metric::L2, 10).value();
  const std::vector<float> short_vector(kDimensions - 1, 0.5f);
  // The failed insert must not append a slot, so slots() stays aligned with node ids.
  const auto inserted = segment.insert_with_slot(short_vector, 9);
  ASSERT_FALSE(inserted.has_value());
  EXPECT_TRUE(inserted.error().is<HNSWError::DimensionMismatch>());
  EXPECT_TRUE(segment.slots().empty());
  EXPECT_TRUE(segment.is_empty());
}

TEST(MutableSegmentTest, CreationChecksParameters) {
  HNSWParams bad = small_params();
  bad.m = 0;
  // m = 0 is rejected; the quantized constructor refuses Cosine with the same error.
  EXPECT_TRUE(MutableSegment::with_capacity(kDimensions, bad, Metric::L2, 10)
                  .error()
                  .is<HNSWError::InvalidParams>());
  EXPECT_TRUE(MutableSegment::new_quantized(kDimensions, small_params(), Metric::Cosine)
                  .error()
                  .is<HNSWError::InvalidParams>());
}

TEST(MutableSegmentTest, CapacityDecidesFullness) {
  auto segment =
      MutableSegment::with_capacity(kDimensions, small_params(), Metric::L2, 3).value();
  const auto vectors = random_vectors(3, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    // The segment reports full only once len reaches the capacity of 3, never before.
    EXPECT_FALSE(segment.is_full());
    ASSERT_TRUE(segment.insert_with_slot(vectors[i], i).has_value());
  }
  EXPECT_TRUE(segment.is_full());
  const auto quantized =
      MutableSegment::new_quantized(kDimensions, small_params(), Metric::L2).value();
  EXPECT_EQ(quantized.capacity(), MutableSegment::kQuantizedCapacity);
}

class FreezeTest : public ::testing::TestWithParam<Metric> {};

TEST_P(FreezeTest, FrozenSegmentAnswersAsTheMutableOneDid) {
  const Metric metric = GetParam();
  const auto vectors = random_vectors(kCount, 4);
  const auto queries = random_vectors(5, 5);
  const auto slots = spread_slots(kCount);
  auto segment = filled_segment(vectors, slots, metric);
  segment.set_id(7);
  std::vector<std::vector<Hit>> before;
  for (const auto& q : queries) before.push_back(hits_of(segment.search(q, 10, 40).value()));

  const auto frozen = FrozenSegment::from_mutable(std::move(segment));
  EXPECT_EQ(frozen.id(), 7u);
  EXPECT_EQ(frozen.len(), kCount);
  // Freezing renumbers the nodes: every slot is still there, with its own vector.
  const NodeStorage& storage = frozen.index().storage();
  for (uint32_t n = 0; n < kCount; ++n) {
    // Node n need not be input n after freezing, so the input position is found through the node's
    // slot and its vector compared there.
    const auto input = std::find(slots.begin(), slots.end(), storage.slot(n));
    ASSERT_NE(input, slots.end());
    const auto vector = storage.vector(n);
    EXPECT_EQ(std::vector<float>(vector.begin(), vector.end()), vectors[input - slots.begin()]);
  }
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto after = frozen.search(queries[i], 10, 40);
    EXPECT_EQ(hits_of(after), before[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, FreezeTest,
                         ::testing::Values(Metric::L2, Metric::Cosine, Metric::InnerProduct));

// Frozen search returns a plain list, so a wrong dimension and k = 0 give no hits instead of an
// error.
TEST(FrozenSegmentTest, SearchErrorsGiveNoResults) {
  const auto vectors = random_vectors(20, 6);
  const auto frozen =
      FrozenSegment::from_mutable(filled_segment(vectors, spread_slots(20), Metric::L2));
  const std::vector<float> wrong_length(kDimensions + 1, 0.0f);
  EXPECT_TRUE(frozen.search(wrong_length, 3, 10).empty());
  EXPECT_TRUE(frozen.search(vectors[0], 0, 10).empty());
}

TEST(SegmentFilterTest, FilteredSearchReturnsOnlyPassingSlots) {
  const auto vectors = random_vectors(kCount, 8);
  const auto slots = spread_slots(kCount);
  const auto queries = random_vectors(4, 9);
  // Passes slots divisible by 7, about a seventh of spread_slots, which is the share hint passed
  // along with it.
  const auto rare = [](uint32_t slot) { return slot % 7 == 0; };
  const float rare_share = 1.0f / 7.0f;
  const auto none = [](uint32_t) { return false; };

  const auto segment = filled_segment(vectors, slots, Metric::L2);
  const auto mutable_hits = segment.search_with_filter(queries[0], 5, kExactEf, rare, rare_share).value();
  EXPECT_EQ(hits_of(mutable_hits), brute_force(vectors, slots, queries[0], 5, Metric::L2, rare));
  // A filter that passes nothing returns an empty result, not an error, even with ef only 10.
  EXPECT_TRUE(segment.search_with_filter(queries[0], 5, 10, none, 0.0f).value().empty());

  const auto frozen = FrozenSegment::from_mutable(filled_segment(vectors, slots, Metric::L2));
  for (const auto& q : queries) {
    EXPECT_EQ(hits_of(frozen.search_with_filter(q, 5, kExactEf, rare, rare_share)),
              brute_force(vectors, slots, q, 5, Metric::L2, rare));
  }
}

}  // namespace
}  // namespace vesk::testing
