#include "vector/hnsw/acorn.h"

#include <algorithm>
#include <cmath>

namespace vesk {

float estimate_selectivity(const NodeStorage& storage, const SlotPredicate& predicate) {
  const size_t n = storage.len();
  if (n == 0) return 1.0f;
  const size_t samples = std::min(n, kSelectivitySamples);
  const size_t stratum = n / samples;
  size_t passing = 0;
  for (size_t i = 0; i < samples; ++i) {
    // Fibonacci hashing of the stratum number picks the position inside it.
    const size_t offset = static_cast<size_t>((i * 0x9E3779B97F4A7C15ull) >> 40) % stratum;
    if (predicate(storage.slot(static_cast<uint32_t>(i * stratum + offset)))) ++passing;
  }
  return static_cast<float>(passing) / static_cast<float>(samples);
}

FilterStrategy choose_filter_strategy(size_t node_count, float selectivity) {
  if (node_count < kMinAcornNodes || selectivity > kMaxAcornSelectivity) {
    return FilterStrategy::PostFilter;
  }
  return FilterStrategy::Acorn;
}

size_t kept_width(size_t k, size_t ef, float selectivity) {
  const double share = static_cast<double>(ef) * static_cast<double>(selectivity);
  return std::max({k, std::min(2 * k, ef), static_cast<size_t>(std::ceil(share))});
}

}  // namespace vesk
