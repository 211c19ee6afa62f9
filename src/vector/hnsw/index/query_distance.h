// QueryDistance<D>: the comparison distance from one query to the nodes of a layer search,
// for the distance type D (L2, Cosine or NegDot). The metric is fixed by the type, so the inner
// search loop takes no branch on it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "distance/kernels.h"
#include "vector/hnsw/node_storage/strided_vectors.h"

namespace vesk {

template <class D>
class QueryDistance {
 public:
  // `query` must have vectors.dimensions components and outlive this object.
  QueryDistance(std::span<const float> query, StridedVectors vectors)
      : query_(query.data()),
        query_norm_(std::sqrt(norm_squared(query))),
        vectors_(vectors) {}

  float operator()(uint32_t n) const {
    return D::distance_precomputed(query_, query_norm_, vectors_.at(n), vectors_.dimensions);
  }
  void prefetch(uint32_t n) const { vectors_.prefetch(n, kPrefetchLines); }

 private:
  // Enough lines to cover a 128-dimensional vector; longer ones are streamed by the hardware.
  static constexpr size_t kPrefetchLines = 8;

  const float* query_;
  float query_norm_;
  StridedVectors vectors_;
};

}  // namespace vesk
