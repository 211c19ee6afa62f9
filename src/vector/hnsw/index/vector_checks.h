// Checks applied to every vector that enters the graph or queries it: the graph's dimension and
// finite components only (NaN or infinite values would poison the distance order).
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "vector/hnsw/error.h"

namespace vesk {

inline HNSWResult<void> check_vector(std::span<const float> vector, size_t dimensions) {
  if (vector.size() != dimensions) {
    return std::unexpected(HNSWError::DimensionMismatch{dimensions, vector.size()});
  }
  for (float x : vector) {
    if (!std::isfinite(x)) return std::unexpected(HNSWError::InvalidVector{});
  }
  return {};
}

}  // namespace vesk
