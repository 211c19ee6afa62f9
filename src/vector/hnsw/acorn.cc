/*
 * Chooses post-filtering or the two-hop traversal for each graph, and sizes the list of passing
 * nodes that post-filtering keeps.
 */
#include "vector/hnsw/acorn.h"

#include <algorithm>
#include <cmath>

namespace vesk {

FilterStrategy choose_filter_strategy(size_t node_count, float selectivity) {
  if (node_count < kMinAcornNodes || selectivity > kMaxAcornSelectivity) {
    return FilterStrategy::PostFilter;
  }
  return FilterStrategy::Acorn;
}

size_t kept_width(size_t k, size_t ef, float selectivity) {
  const double share = static_cast<double>(ef) * static_cast<double>(selectivity);
  // Example: k 10, ef 100 and selectivity 0.5 give max(10, 20, 50) = 50.
  return std::max({k, std::min(2 * k, ef), static_cast<size_t>(std::ceil(share))});
}

}  // namespace vesk
