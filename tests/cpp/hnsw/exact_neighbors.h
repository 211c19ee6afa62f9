// Exact k nearest neighbours by brute force: the reference that graph recall is measured against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "distance/metric.h"

namespace vesk::testing {

// Ids of the k vectors nearest to `query` under `metric`, nearest first.
inline std::vector<uint32_t> exact_top_k(Metric metric,
                                         const std::vector<std::vector<float>>& vectors,
                                         const std::vector<float>& query, size_t k) {
  std::vector<std::pair<float, uint32_t>> scored;
  scored.reserve(vectors.size());
  for (uint32_t i = 0; i < vectors.size(); ++i) {
    scored.push_back({metric.distance_for_comparison(query, vectors[i]), i});
  }
  k = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + k, scored.end());
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < k; ++i) ids.push_back(scored[i].second);
  return ids;
}

}  // namespace vesk::testing
