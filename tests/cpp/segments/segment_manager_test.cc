/*
 * Tests SegmentManager, which spreads slot-tagged vectors over one mutable segment of the
 * configured capacity and the frozen segments that full ones become. Search covers every segment,
 * each frozen one sequentially or in parallel, and merge_segment_results orders all hits by
 * distance. Compaction renumbers slots across all segments, turning dropped records into
 * kDroppedSlot nodes that a later merge removes. Most tests switch merging off so the segment
 * count follows the inserts, and check answers against brute_force with an ef large enough to be
 * exact.
 */
#include "vector/segments/segment_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "segment_fixtures.h"
#include "vector/segments/frozen_search.h"
#include "vector/segments/result_merge.h"

namespace vesk::testing {
namespace {

// Exceeds the node count of every manager searched with it here (at most 300), so these searches
// are exact.
constexpr size_t kExactEf = 512;

// A manager whose merges are off, so the segment layout is exactly what the inserts made.
SegmentManager unmerged_manager(const SegmentConfig& config) {
  // Turns merging off before any insert, so frozen segments stay exactly as freezing made them.
  auto manager = SegmentManager::create(config).value();
  MergePolicy off;
  off.enabled = false;
  manager.set_merge_policy(off);
  return manager;
}

// An ASSERT failure inside this void helper returns only from the helper; the calling test keeps
// running.
void insert_all(SegmentManager& manager, const std::vector<std::vector<float>>& vectors,
                const std::vector<uint32_t>& slots) {
  for (size_t i = 0; i < vectors.size(); ++i) {
    ASSERT_TRUE(manager.insert_with_slot(vectors[i], slots[i]).has_value());
  }
}

struct LayoutCase {
  Metric metric;
  size_t count;  // with capacity 50: count / 50 frozen segments (full ones), the rest mutable
};

class ExactSearchTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ExactSearchTest, MatchesBruteForceOverAllSegments) {
  const auto [metric, count] = GetParam();
  const auto vectors = random_vectors(count, 11);
  const auto slots = spread_slots(count);
  auto manager = unmerged_manager(small_config(metric, 50));
  insert_all(manager, vectors, slots);
  // For example, 130 gives (129)/50 = 2 frozen segments holding 100 nodes plus 30 mutable ones,
  // 260 gives 5 frozen plus 10 mutable, and 30 gives none frozen.
  EXPECT_EQ(manager.frozen_count(), (count - 1) / 50);
  EXPECT_EQ(manager.len(), count);

  for (const auto& q : random_vectors(6, 12)) {
    const auto results = manager.search(q, 10, kExactEf).value();
    EXPECT_EQ(hits_of(results), brute_force(vectors, slots, q, 10, metric));
  }
  // spread_slots alternates parity (1000, 1003, 1006, ...), so about half the slots pass, matching
  // the 0.5 share passed with the filter.
  const auto odd = [](uint32_t slot) { return slot % 2 == 1; };
  const auto filtered = manager.search_with_filter(vectors[3], 10, kExactEf, odd, 0.5f).value();
  EXPECT_EQ(hits_of(filtered), brute_force(vectors, slots, vectors[3], 10, metric, odd));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ExactSearchTest,
    ::testing::Values(LayoutCase{Metric::L2, 30}, LayoutCase{Metric::L2, 130},
                      LayoutCase{Metric::L2, 260}, LayoutCase{Metric::Cosine, 130},
                      LayoutCase{Metric::Cosine, 260}, LayoutCase{Metric::InnerProduct, 130},
                      LayoutCase{Metric::InnerProduct, 260}));

TEST(SegmentManagerTest, BatchInsertFillsAndFreezesSegmentsInRuns) {
  // Capacity 1,500 after 200 single inserts: a run of 1,300 on the pool fills the mutable
  // segment, which freezes; the rest is one more run, on the pool or (below 1,000) one by one.
  for (size_t batch : {2600u, 2000u}) {
    // 200 single inserts followed by a batch of 2,600 or 2,000 make 2,800 or 2,200 vectors. One
    // segment of 1,500 freezes, leaving 1,300 or 700 mutable, and frozen_count is 1 in both runs.
    const auto vectors = random_vectors(200 + batch, 13);
    const auto slots = spread_slots(vectors.size());
    auto manager = unmerged_manager(small_config(Metric::L2, 1500));
    insert_all(manager, {vectors.begin(), vectors.begin() + 200}, {slots.begin(), slots.begin() + 200});
    const std::vector<std::span<const float>> rows(vectors.begin() + 200, vectors.end());
    ASSERT_TRUE(
        manager.insert_batch_with_slots(rows, std::span(slots).subspan(200)).has_value());
    EXPECT_EQ(manager.len(), vectors.size());
    EXPECT_EQ(manager.frozen_count(), 1u);
    size_t found_itself = 0;
    for (size_t i = 0; i < vectors.size(); ++i) {
      // A k = 1 self-search with ef 64 is approximate, so up to five vectors may miss themselves.
      found_itself += manager.search(vectors[i], 1, 64).value().at(0).slot == slots[i];
    }
    EXPECT_GE(found_itself, vectors.size() - 5) << batch;
  }
}

TEST(SegmentManagerTest, SequentialAndParallelFrozenSearchAgree) {
  // Three segments search sequentially and four in parallel; the counts 1, 3, 4 and 6 below fall
  // on both sides of that split.
  EXPECT_EQ(frozen_search_mode(3), FrozenSearchMode::Sequential);
  EXPECT_EQ(frozen_search_mode(4), FrozenSearchMode::Parallel);
  for (const size_t segments : {1, 3, 4, 6}) {
    // With capacity 40, this count fills exactly `segments` segments; freeze_mutable then freezes
    // the last full one, so frozen_count equals `segments`.
    const size_t count = segments * 40;
    const auto vectors = random_vectors(count, 13 + segments);
    auto manager = unmerged_manager(small_config(Metric::L2, 40));
    insert_all(manager, vectors, spread_slots(count));
    ASSERT_TRUE(manager.freeze_mutable().has_value());
    ASSERT_EQ(manager.frozen_count(), segments);

    const auto even = [](uint32_t slot) { return slot % 2 == 0; };
    for (const bool filtered : {false, true}) {
      for (const auto& q : random_vectors(4, 14)) {
        const auto frozen = manager.frozen_segments();
        // Both modes run the same per-segment search and must return one list per segment, in
        // segment order, with identical hits.
        auto search_one = [&](const FrozenSegment& segment) {
          return filtered ? segment.search_with_filter(q, 5, 20, even, 0.5f)
                          : segment.search(q, 5, 20);
        };
        const auto sequential =
            search_frozen_segments(frozen, FrozenSearchMode::Sequential, search_one);
        const auto parallel = search_frozen_segments(frozen, FrozenSearchMode::Parallel, search_one);
        ASSERT_EQ(sequential.size(), segments);
        ASSERT_EQ(parallel.size(), segments);
        for (size_t i = 0; i < segments; ++i) {
          EXPECT_EQ(hits_of(sequential[i]), hits_of(parallel[i])) << segments << " segments";
        }
      }
    }
  }
}

TEST(SegmentManagerTest, ResultMergeOrdersStablyByDistance) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Mutable hits first, then two frozen lists; ties keep this order.
  std::vector<std::vector<vesk::Hit>> lists = {
      {{10, 0.5f}, {11, 2.0f}},
      {{20, 0.5f}, {21, 1.0f}, {22, nan}},
      {{30, 0.1f}, {31, 2.0f}},
  };
  // The NaN hit (slot 22) is kept but sorts after every number. With k 10 all seven hits remain,
  // and the ties at 0.5 and 2.0 keep list order.
  auto all = hits_of(merge_segment_results(lists, 10));
  const std::vector<Hit> expected = {{30, 0.1f}, {10, 0.5f}, {20, 0.5f}, {21, 1.0f},
                                     {11, 2.0f}, {31, 2.0f}};
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all.back().slot, 22u);
  EXPECT_TRUE(std::isnan(all.back().distance));
  all.pop_back();
  EXPECT_EQ(all, expected);
  // With k 3 the cut falls inside the 0.5 tie, so the mutable list's slot 10 wins over frozen slot
  // 20.
  EXPECT_EQ(hits_of(merge_segment_results(lists, 3)),
            (std::vector<Hit>{{30, 0.1f}, {10, 0.5f}, {20, 0.5f}}));
  // A lone list is ordered and cut like several: taken as it is only when already ascending.
  EXPECT_EQ(hits_of(merge_segment_results({lists[2]}, 1)), (std::vector<Hit>{{30, 0.1f}}));
  // The unordered single list is sorted, and the tie at 2.0 keeps slot 11 before slot 12 as in the
  // input.
  EXPECT_EQ(hits_of(merge_segment_results({{{11, 2.0f}, {10, 0.5f}, {12, 2.0f}}}, 3)),
            (std::vector<Hit>{{10, 0.5f}, {11, 2.0f}, {12, 2.0f}}));
}

// Freezing an empty mutable segment creates no segment and uses no id. The first real freeze takes
// id 0 and moves next_segment_id to 1.
TEST(SegmentManagerTest, FreezingAnEmptyMutableSegmentChangesNothing) {
  auto manager = unmerged_manager(small_config(Metric::L2, 50));
  ASSERT_TRUE(manager.freeze_mutable().has_value());
  EXPECT_EQ(manager.frozen_count(), 0u);
  EXPECT_EQ(manager.next_segment_id(), 0u);

  const auto vectors = random_vectors(3, 15);
  insert_all(manager, vectors, {7, 8, 9});
  ASSERT_TRUE(manager.freeze_mutable().has_value());
  ASSERT_EQ(manager.frozen_count(), 1u);
  EXPECT_EQ(manager.frozen_segments()[0]->id(), 0u);
  EXPECT_EQ(manager.next_segment_id(), 1u);
  EXPECT_EQ(manager.mutable_len(), 0u);
}

TEST(SegmentManagerTest, MutableSegmentErrorsAreReturned) {
  auto manager = unmerged_manager(small_config(Metric::L2, 50));
  const std::vector<float> wrong(kDimensions + 2, 1.0f);
  // The failed insert leaves the manager empty; the mutable segment's error is handed back
  // unchanged.
  EXPECT_TRUE(manager.insert_with_slot(wrong, 0).error().is<HNSWError::DimensionMismatch>());
  EXPECT_TRUE(manager.is_empty());
  EXPECT_TRUE(manager.search(wrong, 3, 10).error().is<HNSWError::DimensionMismatch>());
  const auto vectors = random_vectors(1, 16);
  // k = 0 is rejected as InvalidSearchParams, not answered with an empty list.
  EXPECT_TRUE(manager.search(vectors[0], 0, 10).error().is<HNSWError::InvalidSearchParams>());
}

TEST(SegmentManagerTest, QuantizedMutableSegmentIgnoresConfiguredCapacity) {
  // The configured capacity of 10 does not apply: a quantized mutable segment always has
  // kQuantizedCapacity.
  auto manager = SegmentManager::create(small_config(Metric::L2, 10).with_quantization(true));
  ASSERT_TRUE(manager.has_value());
  EXPECT_EQ(manager->mutable_segment().capacity(), MutableSegment::kQuantizedCapacity);
}

TEST(SegmentManagerTest, AddedFrozenIndexAnswersWithItsSlots) {
  const auto vectors = random_vectors(60, 17);
  const auto slots = spread_slots(60);
  auto manager = unmerged_manager(small_config(Metric::L2, 50));
  auto index = HNSWIndex::create(kDimensions, small_params(), Metric::L2).value();
  for (const auto& v : vectors) ASSERT_TRUE(index.insert(v).has_value());

  auto rejected = HNSWIndex::create(kDimensions, small_params(), Metric::L2).value();
  ASSERT_TRUE(rejected.insert(vectors[0]).has_value());
  // A one-node index offered with an empty slot list is refused with Internal.
  EXPECT_TRUE(manager.add_frozen_from_index(std::move(rejected), std::span<const uint32_t>{})
                  .error()
                  .is<HNSWError::Internal>());

  // The 60-node index becomes frozen segment 0, and searches report its nodes by the given slots.
  ASSERT_TRUE(manager.add_frozen_from_index(std::move(index), slots).has_value());
  ASSERT_EQ(manager.frozen_count(), 1u);
  EXPECT_EQ(manager.frozen_segments()[0]->id(), 0u);
  EXPECT_EQ(hits_of(manager.search(vectors[5], 8, kExactEf).value()),
            brute_force(vectors, slots, vectors[5], 8, Metric::L2));
}

// Compaction's renumbering over frozen segments and the mutable one: every node takes its record's
// new slot, dropped records' nodes stand for kDroppedSlot (a segment of nothing else goes), the
// graphs answer as before under the new numbering, and a merge leaves the dropped nodes out.
TEST(SegmentManagerTest, RenumberedSlotsKeepTheGraphsAndMergesDropTheDead) {
  const auto vectors = random_vectors(130, 21);
  std::vector<uint32_t> slots(130);
  for (uint32_t i = 0; i < 130; ++i) slots[i] = i;
  auto manager = unmerged_manager(small_config(Metric::L2, 50));
  insert_all(manager, vectors, slots);  // two frozen segments of 50, 30 mutable nodes
  // Slots 0-49 (the whole first segment) and every third slot after them are dropped.
  std::vector<uint32_t> new_slot_of(130, UINT32_MAX);
  std::vector<std::vector<float>> live_vectors;
  std::vector<uint32_t> live_slots;
  // Old slots 50–129 that are not multiples of 3 get consecutive new slots 0, 1, 2, and so on.
  // Every other entry stays UINT32_MAX; those are the records dropped here.
  for (uint32_t old = 50; old < 130; ++old) {
    if (old % 3 == 0) continue;
    new_slot_of[old] = static_cast<uint32_t>(live_slots.size());
    live_slots.push_back(new_slot_of[old]);
    live_vectors.push_back(vectors[old]);
  }
  const uint64_t next_id = manager.next_segment_id();
  manager.renumber_slots(new_slot_of);

  // Slots 0–49 were the whole first segment, so that segment goes. The surviving segment takes the
  // id that was next, showing that renumbering rebuilds it under a fresh id.
  ASSERT_EQ(manager.frozen_count(), 1u);  // the first segment held dropped nodes only
  EXPECT_EQ(manager.frozen_segments()[0]->id(), next_id);
  // Multiples of 3 from 51 to 99 give 17 dropped nodes, and from 102 to 129 give 10: (99−51)/3+1 =
  // 17 and (129−102)/3+1 = 10.
  EXPECT_EQ(manager.dropped_count(), 17u + 10u);  // 50..99 and 100..129 dropped every third
  std::vector<uint32_t> held;
  manager.for_each_slot([&](uint32_t slot) { held.push_back(slot); });
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, live_slots);
  // Search can still return dropped nodes, reported as kDroppedSlot, so they are removed before
  // comparing with brute force over the live vectors only.
  const auto live_hits = [&](const std::vector<vesk::Hit>& hits) {
    std::vector<vesk::Hit> kept;
    for (const vesk::Hit& hit : hits) {
      if (hit.slot != kDroppedSlot) kept.push_back(hit);
    }
    return hits_of(kept);
  };
  // k 130 is at least the number of nodes, so every live node must appear, in exact order.
  const auto found = manager.search(live_vectors[7], 130, kExactEf).value();
  EXPECT_EQ(live_hits(found), brute_force(live_vectors, live_slots, live_vectors[7],
                                          live_slots.size(), Metric::L2));

  // Merging rebuilds the frozen nodes without the dropped ones: dropped_count falls to 0 and len
  // equals the live count.
  ASSERT_TRUE(manager.merge_all_frozen().has_value());
  EXPECT_EQ(manager.dropped_count(), 0u);
  EXPECT_EQ(manager.len(), live_slots.size());
  EXPECT_EQ(hits_of(manager.search(live_vectors[7], 5, kExactEf).value()),
            brute_force(live_vectors, live_slots, live_vectors[7], 5, Metric::L2));
}

TEST(SegmentManagerTest, ParallelBuildBecomesTheMutableSegment) {
  const auto vectors = random_vectors(300, 18);
  const auto slots = spread_slots(300);
  const auto config = small_config(Metric::Cosine, 50);
  const std::vector<std::span<const float>> rows(vectors.begin(), vectors.end());
  // All 300 rows land in the mutable segment even though the configured capacity is 50. That
  // segment gets kDefaultSegmentCapacity, and, unlike unmerged_manager, merging stays enabled.
  auto manager = SegmentManager::build_parallel_with_slots(config, rows, slots).value();
  EXPECT_EQ(manager.frozen_count(), 0u);
  EXPECT_EQ(manager.mutable_len(), 300u);
  EXPECT_EQ(manager.mutable_segment().capacity(), kDefaultSegmentCapacity);
  EXPECT_TRUE(manager.merge_policy().enabled);
  EXPECT_EQ(hits_of(manager.search(vectors[9], 10, kExactEf).value()),
            brute_force(vectors, slots, vectors[9], 10, Metric::Cosine));

  // Two slots for 300 rows are refused with Internal.
  EXPECT_TRUE(SegmentManager::build_parallel_with_slots(config, rows, {1, 2})
                  .error()
                  .is<HNSWError::Internal>());
}

TEST(SegmentManagerTest, TotalMemoryCoversEverySegment) {
  auto manager = unmerged_manager(small_config(Metric::L2, 50));
  // 120 vectors with capacity 50 make 2 frozen segments and 20 mutable nodes, and total_memory
  // must equal the sum of the four storages' memory_usage.
  insert_all(manager, random_vectors(120, 19), spread_slots(120));
  size_t expected = manager.mutable_segment().index().storage().memory_usage();
  for (const auto& segment : manager.frozen_segments()) {
    expected += segment->index().storage().memory_usage();
  }
  EXPECT_EQ(manager.frozen_count(), 2u);
  EXPECT_EQ(manager.total_memory(), expected);
  EXPECT_GT(manager.total_memory(), manager.mutable_segment().index().storage().memory_usage());
}

}  // namespace
}  // namespace vesk::testing
