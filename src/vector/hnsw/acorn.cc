#include "vector/hnsw/acorn.h"

#include <algorithm>
#include <cmath>

namespace vesk {

float estimate_selectivity(const NodeStorage& storage, const SlotPredicate& predicate) {
  const size_t n = storage.len();
  if (n == 0) return 1.0f;
  const size_t samples = std::min(n, kSelectivitySamples);
  const size_t step = std::max<size_t>(n / samples, 1);
  size_t passing = 0;
  for (size_t i = 0; i < samples; ++i) {
    if (predicate(storage.slot(static_cast<uint32_t>(i * step)))) ++passing;
  }
  return static_cast<float>(passing) / static_cast<float>(samples);
}

FilterStrategy choose_filter_strategy(size_t node_count, float selectivity) {
  if (node_count < kMinAcornNodes || selectivity > kMaxAcornSelectivity) {
    return FilterStrategy::PostFilter;
  }
  return FilterStrategy::Acorn;
}

size_t post_filter_request(size_t k, float selectivity) {
  constexpr float kMinSelectivity = 0.01f;
  const float sel = std::max(selectivity, kMinSelectivity);
  const auto inverse = static_cast<size_t>(std::ceil((1.0f / sel) * static_cast<float>(k)));
  return std::max(10 * k, inverse);
}

}  // namespace vesk
