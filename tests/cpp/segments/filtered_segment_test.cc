// Filtered search through segments on graphs large enough for either strategy: the store's
// predicate must see store slots (translated for the mutable segment), freezing must not change
// the answers, and the manager merges the segments' filtered hits.

#include <gtest/gtest.h>

#include "segment_fixtures.h"
#include "vector/hnsw/acorn.h"
#include "vector/segments/segment_manager.h"

namespace vesk::testing {
namespace {

constexpr size_t kCount = 1500;
constexpr size_t kEf = 64;
constexpr size_t kK = 10;

// The first 75 nodes' slots (5%): as node ids these would pass 1225 nodes instead.
const auto kFirstNodes = [](uint32_t slot) { return slot < 1000 + 3 * 75; };
constexpr float kFirstNodesShare = 75.0f / kCount;

size_t shared_hits(const std::vector<Hit>& found, const std::vector<Hit>& exact) {
  size_t shared = 0;
  for (const Hit& hit : found) shared += std::count(exact.begin(), exact.end(), hit);
  return shared;
}

TEST(FilteredSegmentTest, MutableAndFrozenTraverseByStoreSlot) {
  const auto vectors = random_vectors(kCount, 21);
  const auto slots = spread_slots(kCount);
  auto segment = MutableSegment::with_capacity(kDimensions, small_params(), Metric::L2, kCount)
                     .value();
  for (size_t i = 0; i < kCount; ++i) ASSERT_TRUE(segment.insert_with_slot(vectors[i], slots[i]));
  ASSERT_EQ(choose_filter_strategy(kCount, kFirstNodesShare), FilterStrategy::PostFilter);

  const auto queries = random_vectors(10, 22);
  std::vector<std::vector<Hit>> before;
  size_t shared = 0;
  for (const auto& q : queries) {
    const auto hits = hits_of(segment.search_with_filter(q, kK, kEf, kFirstNodes, kFirstNodesShare).value());
    ASSERT_EQ(hits.size(), kK);
    for (const Hit& hit : hits) EXPECT_TRUE(kFirstNodes(hit.slot)) << hit.slot;
    shared += shared_hits(hits, brute_force(vectors, slots, q, kK, Metric::L2, kFirstNodes));
    before.push_back(hits);
  }
  EXPECT_GE(shared, queries.size() * kK * 9 / 10);

  const auto frozen = FrozenSegment::from_mutable(std::move(segment));
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(
        hits_of(frozen.search_with_filter(queries[i], kK, kEf, kFirstNodes, kFirstNodesShare)),
        before[i]);
  }
}

TEST(FilteredSegmentTest, ManagerFindsEveryMatchAcrossSegments) {
  const auto vectors = random_vectors(2 * kCount + 100, 23);
  const auto slots = spread_slots(vectors.size());
  auto manager = SegmentManager::create(small_config(Metric::L2, kCount)).value();
  MergePolicy no_merge;
  no_merge.enabled = false;
  manager.set_merge_policy(no_merge);
  for (size_t i = 0; i < vectors.size(); ++i) {
    ASSERT_TRUE(manager.insert_with_slot(vectors[i], slots[i]));
  }
  ASSERT_EQ(manager.frozen_count(), 2u);
  // Seven matches in all, spread over both frozen segments and the mutable one: fewer than k, so each
  // segment must report every match it holds.
  const auto seven = [&](uint32_t slot) {
    for (size_t i : {3, 700, 1499, 1500, 2000, 2999, 3099}) {
      if (slot == slots[i]) return true;
    }
    return false;
  };
  for (const auto& q : random_vectors(3, 24)) {
    const float share = 7.0f / static_cast<float>(vectors.size());
    EXPECT_EQ(hits_of(manager.search_with_filter(q, kK, kEf, seven, share).value()),
              brute_force(vectors, slots, q, kK, Metric::L2, seven));
  }
}

}  // namespace
}  // namespace vesk::testing
