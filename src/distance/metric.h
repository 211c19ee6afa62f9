// The distance metric a store is configured with.
//
// Graph code orders candidates by a comparison distance (squared Euclidean, 1 - cosine
// similarity, negated dot product); callers are given the reported distance, which differs only
// for L2 (the square root). The enumerator values are the byte stored in file headers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace vesk {

class Metric {
 public:
  enum Kind : uint8_t { L2 = 0, Cosine = 1, InnerProduct = 2 };

  constexpr Metric(Kind kind = L2) : kind_(kind) {}
  constexpr operator Kind() const { return kind_; }

  // Accepts (case-insensitively) "l2", "euclidean", "cosine", "cos", "dot", "ip",
  // "inner_product"; anything else fails with "Unknown metric: {text}".
  static Result<Metric> parse(std::string_view text);
  // Header byte to metric: 1 is Cosine, 2 InnerProduct, every other value L2.
  static constexpr Metric from_byte(uint8_t byte) {
    return byte == 1 ? Cosine : byte == 2 ? InnerProduct : L2;
  }
  constexpr uint8_t to_byte() const { return kind_; }
  // "L2", "Cosine" or "InnerProduct".
  std::string_view name() const;

  float distance_for_comparison(std::span<const float> a, std::span<const float> b) const;
  // `query_norm` is the square root of the query's squared norm, computed once per query.
  float distance_for_comparison_precomputed(std::span<const float> query, float query_norm,
                                            std::span<const float> v) const;
  // The reported distance of a comparison distance.
  float comparison_to_actual(float d) const;
  // The similarity score shown beside a reported distance: 1 / (1 + d) for L2, 1 - d for
  // Cosine, -d for InnerProduct.
  double score(double reported) const;

 private:
  Kind kind_;
};

}  // namespace vesk
