#include "vector/segments/background_merge.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "segment_fixtures.h"
#include "vector/segments/segment_manager.h"

namespace vesk::testing {
namespace {

constexpr size_t kExactEf = 1024;

struct PolicyCase {
  std::vector<size_t> lengths;
  bool merge;
};

TEST(MergePolicyTest, DecidesBySegmentCountTotalAndSizeRatio) {
  const MergePolicy policy;
  const PolicyCase cases[] = {
      {{}, false},
      {{5000}, false},                            // one segment is never merged below the cap
      {{400, 500}, false},                        // 900 < 1000, ratio 1.25
      {{100, 500}, true},                         // ratio 5.0 > 4.0
      {{100, 400}, false},                        // ratio exactly 4.0
      {{0, 3}, false},                            // smallest counts as 1: ratio 3
      {{0, 5}, true},                             // ratio 5
      {{600, 500}, true},                         // 1100 >= 1000
      {{1, 1, 1, 1, 1, 1, 1, 1}, true},           // eight segments force a merge
      {{1, 1, 1, 1, 1, 1, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.should_merge(c.lengths), c.merge) << ::testing::PrintToString(c.lengths);
  }
  MergePolicy disabled;
  disabled.enabled = false;
  EXPECT_FALSE(disabled.should_merge(std::vector<size_t>(8, 100)));
}

// Which run a merge takes: from min_vectors on, small new segments merge among themselves and a
// large one joins only once enough has gathered behind it; dropped nodes as many as the others
// take every segment.
TEST(MergePolicyTest, TakesATieredRunFromTheEnd) {
  struct Case {
    std::vector<size_t> lengths;
    size_t dropped;
    std::optional<size_t> start;
  };
  const Case cases[] = {
      {{100000, 1}, 0, std::nullopt},
      {{100000, 1, 1, 1, 1, 1, 1, 1, 1}, 0, 1},
      {{3000, 1000}, 0, 0},
      {{5000, 1000}, 0, std::nullopt},
      {{20000, 1000, 600}, 0, 1},
      {{400, 500}, 0, std::nullopt},
      {{100, 500}, 0, 0},
      {{1000}, 1000, 0},
      {{1000}, 999, std::nullopt},
  };
  const MergePolicy policy;
  for (const auto& c : cases) {
    EXPECT_EQ(policy.merge_start(c.lengths, c.dropped), c.start)
        << ::testing::PrintToString(c.lengths);
  }
}

// A manager with capacity `capacity` and a policy that merges from `min_vectors` on.
SegmentManager merging_manager(size_t capacity, size_t min_vectors) {
  auto manager = SegmentManager::create(small_config(Metric::L2, capacity)).value();
  MergePolicy policy;
  policy.min_vectors = min_vectors;
  manager.set_merge_policy(policy);
  return manager;
}

// Every slot in every segment, sorted: the mutable segment's list and the frozen records.
std::vector<uint32_t> held_slots(const SegmentManager& manager) {
  const auto mutable_slots = manager.mutable_segment().slots();
  std::vector<uint32_t> slots(mutable_slots.begin(), mutable_slots.end());
  for (const auto& segment : manager.frozen_segments()) {
    for (uint32_t n = 0; n < segment->len(); ++n) {
      slots.push_back(segment->index().storage().slot(n));
    }
  }
  std::sort(slots.begin(), slots.end());
  return slots;
}

TEST(BackgroundMergeTest, InstalledMergeKeepsEverySlotAndEveryResult) {
  const auto vectors = random_vectors(250, 21);
  const auto slots = spread_slots(250);
  const auto queries = random_vectors(5, 22);
  auto manager = merging_manager(100, 200);
  for (size_t i = 0; i < vectors.size(); ++i) {
    ASSERT_TRUE(manager.insert_with_slot(vectors[i], slots[i]).has_value());
  }
  // The second freeze (at insert 201) started a merge of segments 0 and 1 with id 2.
  ASSERT_TRUE(manager.merge_running());
  ASSERT_EQ(manager.frozen_count(), 2u);
  std::vector<std::vector<Hit>> before;
  for (const auto& q : queries) before.push_back(hits_of(manager.search(q, 10, kExactEf).value()));

  manager.drain_pending_merge();
  EXPECT_FALSE(manager.merge_running());
  ASSERT_EQ(manager.frozen_count(), 1u);
  EXPECT_EQ(manager.frozen_segments()[0]->id(), 2u);
  EXPECT_EQ(manager.frozen_segments()[0]->len(), 200u);
  EXPECT_EQ(manager.next_segment_id(), 3u);
  EXPECT_EQ(held_slots(manager), slots);
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto after = hits_of(manager.search(queries[i], 10, kExactEf).value());
    EXPECT_EQ(after, before[i]);
    EXPECT_EQ(after, brute_force(vectors, slots, queries[i], 10, Metric::L2));
  }
}

TEST(BackgroundMergeTest, SegmentsFrozenDuringAMergeStayBehindIt) {
  const auto vectors = random_vectors(180, 23);
  const auto slots = spread_slots(180);
  auto manager = merging_manager(60, 100);
  for (size_t i = 0; i < 120; ++i) {
    ASSERT_TRUE(manager.insert_with_slot(vectors[i], slots[i]).has_value());
  }
  ASSERT_TRUE(manager.freeze_mutable().has_value());  // second segment: the merge starts
  ASSERT_TRUE(manager.merge_running());
  MergePolicy off;
  off.enabled = false;
  manager.set_merge_policy(off);
  for (size_t i = 120; i < 180; ++i) {
    ASSERT_TRUE(manager.insert_with_slot(vectors[i], slots[i]).has_value());
  }
  ASSERT_TRUE(manager.freeze_mutable().has_value());  // may install the merge already
  manager.drain_pending_merge();

  ASSERT_EQ(manager.frozen_count(), 2u);
  EXPECT_EQ(manager.frozen_segments()[0]->id(), 2u);  // merged segment first
  EXPECT_EQ(manager.frozen_segments()[1]->id(), 3u);
  EXPECT_EQ(manager.next_segment_id(), 4u);
  EXPECT_EQ(held_slots(manager), slots);
}

// A merge that finished is installed by the next poll, without waiting for a freeze.
TEST(BackgroundMergeTest, PollInstallsAFinishedMergeWithoutAFreeze) {
  const auto vectors = random_vectors(201, 27);
  const auto slots = spread_slots(201);
  auto manager = merging_manager(100, 200);
  for (size_t i = 0; i < vectors.size(); ++i) {
    ASSERT_TRUE(manager.insert_with_slot(vectors[i], slots[i]).has_value());
  }
  ASSERT_TRUE(manager.merge_running());
  // The merge of 200 small vectors takes milliseconds; the bound only keeps a broken merge from
  // hanging the test.
  for (int attempt = 0; attempt < 600'000 && manager.merge_running(); ++attempt) {
    manager.poll_background_merge();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_FALSE(manager.merge_running());
  ASSERT_EQ(manager.frozen_count(), 1u);
  EXPECT_EQ(manager.frozen_segments()[0]->len(), 200u);
  EXPECT_EQ(manager.mutable_len(), 1u);
  EXPECT_EQ(held_slots(manager), slots);
}

// Segments added faster than merges finish: every addition leaves at most frozen_limit() frozen
// segments, and no slot is lost or repeated on the way.
TEST(BackgroundMergeTest, FrozenSegmentCountStaysBelowTheLimit) {
  constexpr size_t kSegments = 60;
  constexpr size_t kPerSegment = 40;
  const auto vectors = random_vectors(kSegments * kPerSegment, 28);
  const auto slots = spread_slots(kSegments * kPerSegment);
  auto manager = SegmentManager::create(small_config(Metric::L2, 100)).value();
  const size_t limit = manager.merge_policy().frozen_limit();
  for (size_t s = 0; s < kSegments; ++s) {
    const std::span<const std::vector<float>> part(vectors.data() + s * kPerSegment, kPerSegment);
    auto index = HNSWIndex::build_parallel(kDimensions, small_params(), Metric::L2, false, part);
    ASSERT_TRUE(index.has_value());
    const std::span<const uint32_t> part_slots(slots.data() + s * kPerSegment, kPerSegment);
    ASSERT_TRUE(manager.add_frozen_from_index(std::move(*index), part_slots).has_value());
    ASSERT_LE(manager.frozen_count(), limit) << "after segment " << s;
  }
  manager.drain_pending_merge();
  EXPECT_EQ(held_slots(manager), slots);
}

TEST(BackgroundMergeTest, SegmentsWithoutNodesMergeIntoNothing) {
  auto manager = SegmentManager::create(small_config(Metric::L2, 50)).value();
  for (int i = 0; i < 8; ++i) {
    auto empty = HNSWIndex::create(kDimensions, small_params(), Metric::L2).value();
    ASSERT_TRUE(manager.add_frozen_from_index(std::move(empty), {}).has_value());
  }
  ASSERT_TRUE(manager.merge_running());  // eight segments force a merge; there is nothing in them
  manager.drain_pending_merge();
  EXPECT_EQ(manager.frozen_count(), 0u);
}

TEST(BackgroundMergeTest, FailedMergeIsAnError) {
  auto manager = SegmentManager::create(small_config(Metric::L2, 50)).value();
  auto index = HNSWIndex::create(kDimensions, small_params(), Metric::L2).value();
  ASSERT_TRUE(index.insert(std::vector<float>(kDimensions, 1.0f)).has_value());
  const uint32_t slot = 0;
  ASSERT_TRUE(manager.add_frozen_from_index(std::move(index), {&slot, 1}).has_value());
  SegmentConfig other = manager.config();
  other.dimensions = kDimensions + 1;  // the sources' vectors do not fit the merged graph
  EXPECT_FALSE(merge_frozen_segments(manager.frozen_segments(), other, 99).has_value());
}

// Searches run from several threads under shared access while the merge thread builds; the
// merge is installed under exclusive access in the middle of them. Every search must see every
// slot exactly once, before and after the installation.
TEST(BackgroundMergeTest, SearchesContinueWhileAMergeRuns) {
  const auto vectors = random_vectors(600, 25);
  const auto slots = spread_slots(600);
  const auto queries = random_vectors(4, 26);
  auto manager = SegmentManager::create(small_config(Metric::L2, 120)).value();
  MergePolicy off;
  off.enabled = false;
  manager.set_merge_policy(off);
  for (size_t i = 0; i < vectors.size(); ++i) {
    ASSERT_TRUE(manager.insert_with_slot(vectors[i], slots[i]).has_value());
  }
  ASSERT_EQ(manager.frozen_count(), 4u);  // searched on the pool
  std::vector<std::vector<Hit>> expected;
  for (const auto& q : queries) expected.push_back(brute_force(vectors, slots, q, 10, Metric::L2));

  MergePolicy on;
  on.min_vectors = 500;
  manager.set_merge_policy(on);
  ASSERT_TRUE(manager.freeze_mutable().has_value());  // five segments of 600 vectors: merge
  ASSERT_TRUE(manager.merge_running());

  // glibc's shared_mutex lets readers overtake a waiting writer; the searchers step aside while
  // the installer waits, as a writer-preferring store lock would make them.
  std::shared_mutex lock;
  std::atomic<bool> writer_waiting{false};
  std::atomic<bool> installed{false};
  std::atomic<size_t> mismatches{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&, t] {
      for (size_t round = 0; round < 2 || !installed.load(); ++round) {
        const size_t q = (round + t) % queries.size();
        while (writer_waiting.load()) std::this_thread::yield();
        std::shared_lock shared(lock);
        const auto results = manager.search(queries[q], 10, kExactEf);
        if (!results || hits_of(*results) != expected[q]) ++mismatches;
      }
    });
  }
  while (!installed.load()) {
    {
      writer_waiting = true;
      std::unique_lock exclusive(lock);
      writer_waiting = false;
      manager.apply_pending_merge_if_ready();
      installed = !manager.merge_running();
    }
    std::this_thread::yield();
  }
  for (auto& searcher : searchers) searcher.join();

  EXPECT_EQ(mismatches.load(), 0u);
  ASSERT_EQ(manager.frozen_count(), 1u);
  EXPECT_EQ(manager.frozen_segments()[0]->len(), 600u);
  EXPECT_EQ(held_slots(manager), slots);
}

}  // namespace
}  // namespace vesk::testing
