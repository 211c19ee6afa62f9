// Helpers shared by the graph tests: small seeded inputs and a full structural comparison.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "clustered_data.h"
#include "vector/hnsw/index/hnsw_index.h"

namespace vesk::testing {

// Delegates to make_clustered_data with fixed settings and keeps only its vectors, so the same
// count, dimensions and seed always give the same inputs, which the determinism tests rely on.
inline std::vector<std::vector<float>> random_vectors(size_t count, size_t dimensions,
                                                      uint64_t seed) {
  return make_clustered_data(count, 0, dimensions, 8, 0.3, seed).vectors;
}

// Inserts in the given order; a failed insert is recorded by EXPECT_TRUE but the loop goes on, so
// the returned index may then hold fewer nodes.
inline HNSWIndex build_by_insert(const std::vector<std::vector<float>>& vectors,
                                 size_t dimensions, Metric metric,
                                 const HNSWParams& params = HNSWParams{}) {
  auto index = HNSWIndex::create(dimensions, params, metric).value();
  for (const auto& v : vectors) EXPECT_TRUE(index.insert(v).has_value());
  return index;
}

// Same nodes, levels, slots, entry point, generator state and neighbour lists on every level.
inline void expect_same_graph(const HNSWIndex& a, const HNSWIndex& b) {
  // Fatal because the loop below indexes b with a's node count.
  ASSERT_EQ(a.len(), b.len());
  EXPECT_EQ(a.entry_point(), b.entry_point());
  EXPECT_EQ(a.rng_state(), b.rng_state());
  for (uint32_t n = 0; n < a.len(); ++n) {
    // Fatal because the layer loop reads b's lists up to a's level.
    ASSERT_EQ(a.storage().level(n), b.storage().level(n)) << n;
    EXPECT_EQ(a.storage().slot(n), b.storage().slot(n)) << n;
    for (size_t layer = 0; layer <= a.storage().level(n); ++layer) {
      const auto x = a.storage().neighbors_at_level(n, layer);
      const auto y = b.storage().neighbors_at_level(n, layer);
      EXPECT_EQ(std::vector<uint32_t>(x.begin(), x.end()), std::vector<uint32_t>(y.begin(), y.end()))
          << "node " << n << " layer " << layer;
    }
  }
}

}  // namespace vesk::testing
