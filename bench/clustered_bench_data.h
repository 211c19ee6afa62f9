// The data set of the graph benchmarks: 100,000 seeded clustered vectors of dimension 128 in
// 100 clusters with 1,000 queries (the generator is documented in
// tests/cpp/hnsw/clustered_data.h so other benchmarks can reproduce the same vectors), and the
// exact L2 top 10 of every query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/cpp/hnsw/clustered_data.h"
#include "../tests/cpp/hnsw/exact_neighbors.h"
#include "distance/metric.h"

namespace vesk::bench {

constexpr size_t kCount = 100000;
constexpr size_t kQueries = 1000;
constexpr size_t kDimensions = 128;
constexpr size_t kK = 10;

inline const testing::ClusteredData& data() {
  static const auto shared =
      testing::make_clustered_data(kCount, kQueries, kDimensions, 100, 0.5, 20260101);
  return shared;
}

inline const std::vector<std::vector<uint32_t>>& ground_truth() {
  static const auto truth = [] {
    std::vector<std::vector<uint32_t>> all;
    for (const auto& query : data().queries) {
      all.push_back(testing::exact_top_k(Metric::L2, data().vectors, query, kK));
    }
    return all;
  }();
  return truth;
}

}  // namespace vesk::bench
