// Stateless distance types on which the graph index is specialised, one per metric. Each gives
// the comparison distance (smaller is closer) of the corresponding Metric, so graph code
// templated on them takes no per-distance branch on the metric:
//   L2      squared Euclidean distance (the query norm is not needed and ignored),
//   Cosine  1 - cosine similarity (NaN when a vector has zero norm),
//   NegDot  the negated dot product (the InnerProduct metric).
// distance_precomputed takes query_norm = sqrt(norm_squared(query)), computed once per query,
// and returns exactly what distance(query, v) returns. distance_known_norms also takes
// v_norm_squared = norm_squared(v), kept from earlier, and returns the same number again; only
// Cosine reads the norms. Where kFromDot is true, from_dot(dot_product(query, v), query_norm,
// v_norm_squared) is that same number again, for callers that batch the dot products.
// Each also names its metric, turns a comparison distance into the reported one (only L2
// differs: the square root) and a reported distance into the similarity score shown beside it
// (larger is more similar).
#pragma once

#include <cmath>
#include <cstddef>
#include <string_view>

#include "distance/kernels.h"

namespace vesk {

struct L2 {
  static constexpr std::string_view kMetricName = "L2";
  static constexpr bool kFromDot = false;
  static constexpr bool kReadsNorms = false;
  static float reported(float comparison) { return std::sqrt(comparison); }
  static double score(double reported) { return 1.0 / (1.0 + reported); }
  static float distance(const float* a, const float* b, size_t n) {
    return l2_distance_squared(a, b, n);
  }
  static float distance_precomputed(const float* query, float /*query_norm*/, const float* v,
                                    size_t n) {
    return l2_distance_squared(query, v, n);
  }
  static float distance_known_norms(const float* query, float /*query_norm*/, const float* v,
                                    float /*v_norm_squared*/, size_t n) {
    return l2_distance_squared(query, v, n);
  }
};

struct Cosine {
  static constexpr std::string_view kMetricName = "Cosine";
  static constexpr bool kFromDot = true;
  static constexpr bool kReadsNorms = true;
  static float reported(float comparison) { return comparison; }
  static double score(double reported) { return 1.0 - reported; }
  static float from_dot(float dot, float query_norm, float v_norm_squared) {
    return cosine_distance_from_dot(dot, query_norm, v_norm_squared);
  }
  static float distance(const float* a, const float* b, size_t n) {
    return cosine_distance(a, b, n);
  }
  static float distance_precomputed(const float* query, float query_norm, const float* v,
                                    size_t n) {
    return cosine_distance_precomputed(query, query_norm, v, n);
  }
  static float distance_known_norms(const float* query, float query_norm, const float* v,
                                    float v_norm_squared, size_t n) {
    return cosine_distance_known_norms(query, query_norm, v, v_norm_squared, n);
  }
};

struct NegDot {
  static constexpr std::string_view kMetricName = "InnerProduct";
  static constexpr bool kFromDot = true;
  static constexpr bool kReadsNorms = false;
  static float reported(float comparison) { return comparison; }
  static double score(double reported) { return -reported; }
  static float from_dot(float dot, float /*query_norm*/, float /*v_norm_squared*/) { return -dot; }
  static float distance(const float* a, const float* b, size_t n) {
    return -dot_product(a, b, n);
  }
  static float distance_precomputed(const float* query, float /*query_norm*/, const float* v,
                                    size_t n) {
    return -dot_product(query, v, n);
  }
  static float distance_known_norms(const float* query, float /*query_norm*/, const float* v,
                                    float /*v_norm_squared*/, size_t n) {
    return -dot_product(query, v, n);
  }
};

}  // namespace vesk
