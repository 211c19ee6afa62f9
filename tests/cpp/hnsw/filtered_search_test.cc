// Filtered search: the two-hop neighbour gathering, the strategy choice, exactness of both
// strategies on small inputs (including the fallback), and recall@10 at 50%, 10% and 1%
// selectivity against brute force over the matching subset.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "clustered_data.h"
#include "exact_neighbors.h"
#include "distance/metric.h"
#include "vector/hnsw/acorn.h"
#include "vector/hnsw/index/hnsw_index.h"

namespace vesk {
namespace {

using Adjacency = std::vector<std::vector<uint32_t>>;

// Adapts an adjacency list to collect_matching_neighbors. The neighbour lookup ignores its level
// argument, the call always passes level 0, and accepted nodes are appended to the returned
// vector.
std::vector<uint32_t> collect(const Adjacency& graph, uint32_t node, size_t max,
                              const std::vector<bool>& matching, VisitedList& visited) {
  auto neighbors = [&](uint32_t n, size_t) { return std::span<const uint32_t>(graph[n]); };
  auto passes = [&](uint32_t n) { return static_cast<bool>(matching[n]); };
  std::vector<uint32_t> out;
  collect_matching_neighbors(neighbors, passes, graph.size(), node, 0, visited, max, out);
  return out;
}

TEST(CollectMatchingNeighborsTest, CrossesFailingNodesOnceAndCapsTheBatch) {
  // 0 -> {1, 2, 3}; 1 fails and leads to {4, 2, 5}; 3 fails and leads to {5, 6}.
  const Adjacency graph = {{1, 2, 3}, {4, 2, 5}, {}, {5, 6}, {}, {}, {}};
  // Node 0 is the start; nodes 1 and 3 fail the filter.
  const std::vector<bool> matching = {true, false, true, false, true, true, true};
  VisitedList visited;
  // Resets the visited marks for seven nodes before the first collection.
  visited.begin(graph.size());
  // 2 is reached both through 1 and directly, 5 through 1 and 3: each appears once.
  EXPECT_EQ(collect(graph, 0, 16, matching, visited), (std::vector<uint32_t>{4, 2, 5, 6}));
  // Accepted nodes are now visited; the failing ones stay crossable.
  EXPECT_TRUE(visited.is_visited(4) && visited.is_visited(6));
  EXPECT_FALSE(visited.is_visited(1) || visited.is_visited(3));
  // Every passing node is already marked visited, so a second call with the same marks finds
  // nothing.
  EXPECT_TRUE(collect(graph, 0, 16, matching, visited).empty());

  visited.begin(graph.size());
  // With a cap of 2 the batch stops after 4 and 2, the first two nodes accepted in walk order.
  EXPECT_EQ(collect(graph, 0, 2, matching, visited), (std::vector<uint32_t>{4, 2}));
}

TEST(FilterStrategyTest, Choice) {
  struct Case {
    size_t nodes;
    float selectivity;
    FilterStrategy expected;
  };
  // Per these cases, 1000 nodes use post-filtering even at zero selectivity, while 1001 switch to
  // ACORN at zero but stay with post-filtering at 1%.
  for (const Case& c : {Case{1000, 0.0f, FilterStrategy::PostFilter},
                        Case{1001, 0.0f, FilterStrategy::Acorn},
                        Case{1001, 0.01f, FilterStrategy::PostFilter},
                        Case{100000, 0.41f, FilterStrategy::PostFilter}}) {
    EXPECT_EQ(choose_filter_strategy(c.nodes, c.selectivity), c.expected)
        << c.nodes << " nodes, selectivity " << c.selectivity;
  }
  EXPECT_EQ(kept_width(10, 100, 0.01f), 20u);  // the floor of 2k
  EXPECT_EQ(kept_width(10, 10, 0.5f), 10u);    // ef = k asks for k only
  // 100 × 0.5 = 50.
  EXPECT_EQ(kept_width(10, 100, 0.5f), 50u);   // ef's share of passing nodes
}

constexpr size_t kSmallDimensions = 8;

HNSWIndex small_index(size_t count) {
  // Builds 8 clusters with spread 0.3 and seed 5, and no queries.
  const auto data = testing::make_clustered_data(count, 0, kSmallDimensions, 8, 0.3, 5);
  HNSWParams params;
  params.m = 8;
  params.ef_construction = 64;
  return HNSWIndex::build_parallel(kSmallDimensions, params, Metric::L2, false, data.vectors)
      .value();
}

// The matching slots nearest to `query`, as exhaustive search over the whole index finds them.
template <class Predicate>
std::vector<uint32_t> exact_matches(const HNSWIndex& index, std::span<const float> query,
                                    size_t k, const Predicate& predicate) {
  // Asks for every node with ef equal to the size. Since hits come nearest first, the first k that
  // pass the predicate are the k nearest matches.
  auto all = index.search(query, index.len(), index.len()).value();
  std::vector<uint32_t> slots;
  for (const auto& hit : all) {
    if (predicate(hit.slot) && slots.size() < k) slots.push_back(hit.slot);
  }
  return slots;
}

std::vector<uint32_t> slots_of(std::span<const Hit> hits) {
  std::vector<uint32_t> slots;
  for (const auto& hit : hits) slots.push_back(hit.slot);
  return slots;
}

TEST(FilteredSearchTest, BothStrategiesReturnOnlyMatchesAndAllOfThemWhenFew) {
  const HNSWIndex index = small_index(2000);
  const std::vector<float> query(kSmallDimensions, 0.1f);
  const auto none = [](uint32_t) { return false; };
  // Three scattered nodes: too far apart to be reached through matching or two-hop paths.
  const auto three = [](uint32_t s) { return s == 17 || s == 1003 || s == 1999; };
  // 3 of 2000 gives a selectivity of 0.0015.
  const float three_share = 3.0f / 2000.0f;
  const auto tenth = [](uint32_t s) { return s % 10 == 3; };
  for (const FilterStrategy strategy : {FilterStrategy::PostFilter, FilterStrategy::Acorn}) {
    SCOPED_TRACE(strategy == FilterStrategy::Acorn ? "acorn" : "post-filter");
    // No node matches, so both strategies must return nothing.
    EXPECT_TRUE(index.search_with_filter(query, 10, 50, none, 0.0f, strategy).value().empty());
    // Only three slots match, fewer than k = 10, so all three must come back in exact distance
    // order.
    EXPECT_EQ(
        slots_of(index.search_with_filter(query, 10, 50, three, three_share, strategy).value()),
        exact_matches(index, query, 10, three));
    // About 200 slots end in 3, so a full 10 hits are expected, sorted by distance and each
    // passing the filter.
    const auto hits = index.search_with_filter(query, 10, 50, tenth, 0.1f, strategy).value();
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      return a.distance < b.distance;
    }));
    for (const auto& hit : hits) EXPECT_TRUE(tenth(hit.slot)) << hit.slot;
  }
  // The selectivity picks a strategy by itself with the same guarantees.
  EXPECT_EQ(slots_of(index.search_with_filter(query, 10, 50, three, three_share).value()),
            exact_matches(index, query, 10, three));
}

TEST(FilteredSearchTest, ErrorsAndEmptyIndex) {
  const auto all = [](uint32_t) { return true; };
  // A new index has no entry point; filtered search returns empty rather than an EmptyIndex error.
  const auto empty = HNSWIndex::create(kSmallDimensions, HNSWParams{}, Metric::L2).value();
  const std::vector<float> query(kSmallDimensions, 0.0f);
  for (const FilterStrategy strategy : {FilterStrategy::PostFilter, FilterStrategy::Acorn}) {
    EXPECT_TRUE(empty.search_with_filter(query, 5, 10, all, 1.0f, strategy).value().empty());
  }
  const HNSWIndex index = small_index(50);
  // k = 0 breaks the k > 0 rule.
  EXPECT_TRUE(std::holds_alternative<HNSWError::InvalidSearchParams>(
      index.search_with_filter(query, 0, 10, all, 1.0f).error().variant()));
  // One dimension too many gives DimensionMismatch.
  const std::vector<float> wrong(kSmallDimensions + 1, 0.0f);
  EXPECT_TRUE(std::holds_alternative<HNSWError::DimensionMismatch>(
      index.search_with_filter(wrong, 5, 10, all, 1.0f).error().variant()));
}

// ---- recall on a modest clustered store ----

constexpr size_t kCount = 20000;
constexpr size_t kQueries = 100;
constexpr size_t kDimensions = 32;
constexpr size_t kK = 10;
constexpr size_t kEf = 100;

// Built once and shared by every selectivity: 50 clusters with spread 0.5 and seed 11.
const testing::ClusteredData& data() {
  static const auto shared =
      testing::make_clustered_data(kCount, kQueries, kDimensions, 50, 0.5, 11);
  return shared;
}

// Built once with default parameters and reused by every parameterised case.
const HNSWIndex& recall_index() {
  static const auto index = std::make_unique<HNSWIndex>(
      HNSWIndex::build_parallel(kDimensions, HNSWParams{}, Metric::L2, false, data().vectors)
          .value());
  return *index;
}

// A pseudo-random set of slots holding about `percent` percent of them, unrelated to the
// clusters.
std::vector<bool> matching_slots(size_t percent) {
  // Seeding with the percentage gives each selectivity its own reproducible set.
  testing::SplitMix64 rng(percent);
  std::vector<bool> matching(kCount);
  // Each slot passes when a draw modulo 100 falls below percent, so about percent in 100 slots
  // match.
  for (size_t i = 0; i < kCount; ++i) matching[i] = rng.next() % 100 < percent;
  return matching;
}

double filtered_recall(size_t percent) {
  const auto matching = matching_slots(percent);
  const auto predicate = [&](uint32_t slot) { return static_cast<bool>(matching[slot]); };
  std::vector<std::vector<float>> subset;
  std::vector<uint32_t> subset_slots;
  // subset holds the matching vectors; subset_slots maps each subset index back to its slot.
  for (uint32_t i = 0; i < kCount; ++i) {
    if (matching[i]) {
      subset.push_back(data().vectors[i]);
      subset_slots.push_back(i);
    }
  }
  size_t found = 0;
  for (const auto& query : data().queries) {
    const auto hits = recall_index().search_with_filter(query, kK, kEf, predicate,
                                                        static_cast<float>(percent) / 100.0f);
    EXPECT_TRUE(hits.has_value());
    // Even at 1% about 200 slots match, enough for all 10 results.
    EXPECT_EQ(hits->size(), kK);
    std::unordered_set<uint32_t> returned;
    for (const auto& hit : *hits) {
      EXPECT_TRUE(matching[hit.slot]) << hit.slot;
      returned.insert(hit.slot);
    }
    // exact_top_k returns subset indices, which subset_slots turns into slots before matching them
    // against the returned ones.
    for (uint32_t i : testing::exact_top_k(Metric::L2, subset, query, kK)) {
      found += returned.count(subset_slots[i]);
    }
  }
  // Recall is the share of the 100 × 10 true neighbours found; for example, 950 found gives 0.95.
  return static_cast<double>(found) / static_cast<double>(kQueries * kK);
}

class FilteredRecallTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FilteredRecallTest, ReachesRecallAtTenOfNinetyPercent) {
  const size_t percent = GetParam();
  const double recall = filtered_recall(percent);
  std::printf("selectivity %zu%%: recall@10 %.3f\n", percent, recall);
  EXPECT_GE(recall, 0.9);
}

// Runs the recall check at 50%, 10% and 1% of slots matching.
INSTANTIATE_TEST_SUITE_P(Selectivities, FilteredRecallTest, ::testing::Values(50, 10, 1));

}  // namespace
}  // namespace vesk
