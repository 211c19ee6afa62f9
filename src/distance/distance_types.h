// Stateless distance types on which the graph index is specialised, one per metric. Each gives
// the comparison distance (smaller is closer) of the corresponding Metric, so graph code
// templated on them takes no per-distance branch on the metric:
//   L2      squared Euclidean distance (the query norm is not needed and ignored),
//   Cosine  1 - cosine similarity (NaN when a vector has zero norm),
//   NegDot  the negated dot product (the InnerProduct metric).
// distance_precomputed takes query_norm = sqrt(norm_squared(query)), computed once per query,
// and returns exactly what distance(query, v) returns.
#pragma once

#include <cstddef>

#include "distance/kernels.h"

namespace vesk {

struct L2 {
  static float distance(const float* a, const float* b, size_t n) {
    return l2_distance_squared(a, b, n);
  }
  static float distance_precomputed(const float* query, float /*query_norm*/, const float* v,
                                    size_t n) {
    return l2_distance_squared(query, v, n);
  }
};

struct Cosine {
  static float distance(const float* a, const float* b, size_t n) {
    return cosine_distance(a, b, n);
  }
  static float distance_precomputed(const float* query, float query_norm, const float* v,
                                    size_t n) {
    return cosine_distance_precomputed(query, query_norm, v, n);
  }
};

struct NegDot {
  static float distance(const float* a, const float* b, size_t n) {
    return -dot_product(a, b, n);
  }
  static float distance_precomputed(const float* query, float /*query_norm*/, const float* v,
                                    size_t n) {
    return -dot_product(query, v, n);
  }
};

}  // namespace vesk
