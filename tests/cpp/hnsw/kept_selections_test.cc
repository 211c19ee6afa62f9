// KeptSelections against the heuristic run from scratch, on streams of added neighbours.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vector/hnsw/index/kept_selections.h"
#include "vector/hnsw/index/neighbor_selection.h"

namespace vesk {
namespace {

// Distances between random points of the plane, optionally rounded (many ties), skewed by the
// argument order (so an argument swap shows) and with NaN for a few nodes.
struct PlaneDistance {
  // Coordinates of each node, indexed by node id.
  std::vector<float> x, y;
  // Above zero, distances round to the nearest multiple, e.g. 0.37 with 0.25 gives 0.25, which
  // makes many ties.
  float rounding = 0.0f;
  // When set, a distance with a >= b is 1% larger than with the arguments swapped, while a == b
  // stays 0.
  bool asymmetric = false;
  // When nonzero, any pair touching a multiple of it is NaN unless either node is 0, e.g. with 7,
  // (14, 3) is NaN but (0, 14) is finite, so base 0 always sees finite distances.
  uint32_t nan_every = 0;

  float operator()(uint32_t a, uint32_t b) const {
    if (nan_every && (a % nan_every == 0 || b % nan_every == 0) && a != 0 && b != 0) {
      return std::numeric_limits<float>::quiet_NaN();
    }
    float d = std::hypot(x[a] - x[b], y[a] - y[b]);
    if (asymmetric) d *= a < b ? 1.0f : 1.01f;
    return rounding > 0 ? std::round(d / rounding) * rounding : d;
  }
};

PlaneDistance random_plane(std::mt19937& rng, size_t nodes) {
  std::normal_distribution<float> coordinate(0.0f, 1.0f);
  PlaneDistance distance;
  for (size_t i = 0; i < nodes; ++i) {
    distance.x.push_back(coordinate(rng));
    distance.y.push_back(coordinate(rng));
  }
  return distance;
}

TEST(KeptSelectionsTest, EveryPruningEqualsTheHeuristicFromScratch) {
  struct Case {
    float rounding;
    bool asymmetric;
    uint32_t nan_every;
  };
  const Case cases[] = {{0.0f, false, 0}, {0.25f, false, 0}, {0.0f, true, 0}, {0.5f, true, 7}};
  constexpr uint32_t kNodes = 300, kBases = 5;
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    for (size_t m : {1, 2, 3, 5, 8, 16}) {
      PlaneDistance distance = random_plane(rng, kNodes);
      distance.rounding = c.rounding;
      distance.asymmetric = c.asymmetric;
      distance.nan_every = c.nan_every;
      KeptSelections kept;
      KeptSelections::Scratch scratch;
      std::vector<std::vector<uint32_t>> lists(kBases);
      // Added nodes come from 5 to 299, so no base is ever added to a list.
      std::uniform_int_distribution<uint32_t> pick(kBases, kNodes - 1);
      // kept and scratch are shared across all steps and all five interleaved bases, so each
      // pruning must match the heuristic despite that sharing.
      for (int step = 0; step < 400; ++step) {
        const uint32_t base = step % kBases;
        std::vector<uint32_t>& list = lists[base];
        const uint32_t added = pick(rng);
        if (std::find(list.begin(), list.end(), added) != list.end()) continue;
        // Below m the list is filled without pruning, matching the heuristic, which takes at most
        // m candidates whole.
        if (list.size() < m) {
          list.push_back(added);
          continue;
        }
        std::vector<uint32_t> all = list;
        all.push_back(added);
        const auto expected = select_neighbors_heuristic(base, all, m, distance);
        std::vector<uint32_t> pruned;
        // A false return leaves the list as it was, so the assertion then checks that the
        // unchanged list equals the heuristic too.
        if (kept.add_and_prune(base, list, added, m, distance, scratch, pruned)) list = pruned;
        ASSERT_EQ(list, expected) << "m " << m << " step " << step << " rounding " << c.rounding;
      }
    }
  }
}

}  // namespace
}  // namespace vesk
