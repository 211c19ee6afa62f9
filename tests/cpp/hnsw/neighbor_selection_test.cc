// The neighbour-selection heuristic on hand-made distance tables.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "vector/hnsw/index/neighbor_selection.h"

namespace vesk {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Symmetric node-to-node distances; pairs not listed are far apart (100).
struct TableDistance {
  std::map<std::pair<uint32_t, uint32_t>, float> table;
  float operator()(uint32_t x, uint32_t y) const {
    auto it = table.find({std::min(x, y), std::max(x, y)});
    return it == table.end() ? 100.0f : it->second;
  }
};

std::vector<uint32_t> select(const std::vector<Candidate>& candidates, size_t m,
                             const TableDistance& distance) {
  return select_neighbors_heuristic_with_distances(std::span<const Candidate>(candidates), m,
                                                   distance);
}

TEST(NeighborSelectionTest, AtMostMCandidatesAreTakenWholeInOrder) {
  const TableDistance close_together{{{{1, 2}, 0.1f}, {{1, 3}, 0.1f}, {{2, 3}, 0.1f}}};
  const std::vector<Candidate> candidates = {{1.0f, 1}, {2.0f, 2}, {3.0f, 3}};
  EXPECT_EQ(select(candidates, 3, close_together), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(NeighborSelectionTest, DiscardsOnlyOnStrictlyCloserSelectedNodes) {
  const std::vector<Candidate> candidates = {{1.0f, 1}, {2.0f, 2}, {3.0f, 3}};
  // d(2, 1) equals 2's distance to the base: not strictly closer, so 2 stays.
  EXPECT_EQ(select(candidates, 2, {{{{1, 2}, 2.0f}}}), (std::vector<uint32_t>{1, 2}));
  // Slightly closer: 2 is discarded and 3 takes its place.
  EXPECT_EQ(select(candidates, 2, {{{{1, 2}, 1.99f}}}), (std::vector<uint32_t>{1, 3}));
}

TEST(NeighborSelectionTest, NaNNeverDiscards) {
  const std::vector<Candidate> candidates = {{1.0f, 1}, {2.0f, 2}, {kNaN, 3}};
  // A NaN node-to-node distance, and a NaN candidate distance, both keep the candidate.
  EXPECT_EQ(select(candidates, 2, {{{{1, 2}, kNaN}}}), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(select(candidates, 2, {{{{1, 2}, 0.5f}, {{1, 3}, 0.5f}}}),
            (std::vector<uint32_t>{1, 3}));
}

TEST(NeighborSelectionTest, DiscardedCandidatesFillUpToMInOrder) {
  // 2 and 3 sit next to 1; 4 is diverse. Diverse ones come first, then the nearest discarded.
  const TableDistance table{{{{1, 2}, 0.5f}, {{1, 3}, 0.5f}}};
  const std::vector<Candidate> candidates = {{1.0f, 1}, {2.0f, 2}, {3.0f, 3}, {4.0f, 4}};
  EXPECT_EQ(select(candidates, 3, table), (std::vector<uint32_t>{1, 4, 2}));
  EXPECT_EQ(select(candidates, 2, table), (std::vector<uint32_t>{1, 4}));
}

TEST(NeighborSelectionTest, PruningSortsByDistanceFromTheBaseWithNaNLast) {
  // Base 0: 3 is nearest, 1 next, 2 at NaN distance.
  const TableDistance table{{{{0, 1}, 2.0f}, {{0, 2}, kNaN}, {{0, 3}, 1.0f}}};
  const uint32_t ids[] = {2, 1, 3};
  EXPECT_EQ(select_neighbors_heuristic(0, ids, 3, table), (std::vector<uint32_t>{3, 1, 2}));
  EXPECT_EQ(select_neighbors_heuristic(0, ids, 2, table), (std::vector<uint32_t>{3, 1}));
}

}  // namespace
}  // namespace vesk
