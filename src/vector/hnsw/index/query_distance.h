// QueryDistance<D>: the comparison distance from one query to the nodes of a layer search,
// for the distance type D (L2, Cosine or NegDot). The metric is fixed by the type, so the inner
// search loop takes no branch on it.
//
// Over f32 vectors the distance is exact. Over the codes of trained SQ8 storage it is, with
// QueryPrecision::Estimated, the SQ8 estimate of the squared Euclidean distance raised to at
// least 0 (graph search navigates by it; the store rescores final results with full-precision
// vectors), and with
// QueryPrecision::Exact, or for a node without an estimate, the metric on the node's decoded
// vector (insertion links by it).
//
// Not thread-safe: one object serves one layer search on one thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compression/scalar_params.h"
#include "distance/kernels.h"
#include "vector/hnsw/node_storage/node_storage.h"
#include "vector/hnsw/node_storage/strided_vectors.h"

namespace vesk {

enum class QueryPrecision { Estimated, Exact };

template <class D>
class QueryDistance {
 public:
  // `query` must have vectors.dimensions components and outlive this object.
  QueryDistance(std::span<const float> query, StridedVectors vectors,
                QueryPrecision precision = QueryPrecision::Estimated)
      : query_(query.data()),
        query_norm_(std::sqrt(norm_squared(query))),
        vectors_(vectors) {
    if (!vectors.sq8) return;
    decoded_.resize(vectors.dimensions);
    if (precision == QueryPrecision::Estimated) prep_ = vectors.sq8->prepare_query(query);
  }

  float operator()(uint32_t n) const {
    if (!vectors_.sq8) {
      if (vectors_.norms_squared) {
        return D::distance_known_norms(query_, query_norm_, vectors_.at(n),
                                       vectors_.norms_squared[n], vectors_.dimensions);
      }
      return exact(vectors_.at(n));
    }
    if (prep_) {
      // The estimate of a node very near the query can fall below 0; a squared distance never
      // does, and its reported square root must be a number.
      if (const auto estimate = vectors_.sq8->distance_sq8(*prep_, n)) {
        return std::max(*estimate, 0.0f);
      }
    }
    vectors_.sq8->dequantize_into(n, decoded_);
    return exact(decoded_.data());
  }
  void prefetch(uint32_t n) const { vectors_.prefetch(n, kPrefetchLines); }

  // operator() of each of `nodes` into `out`, the same numbers: over f32 vectors whose distance
  // needs no norm it does not have, several nodes run in parallel lanes, which hides each sum's
  // chain of additions behind the others'.
  void batch(std::span<const uint32_t> nodes, float* out) const {
    constexpr bool kNeedsNorms = D::kFromDot && D::kReadsNorms;
    if (vectors_.sq8 || (kNeedsNorms && !vectors_.norms_squared)) {
      for (size_t i = 0; i < nodes.size(); ++i) out[i] = (*this)(nodes[i]);
      return;
    }
    const float* rows[kGatherRows];
    for (size_t done = 0; done < nodes.size(); done += kGatherRows) {
      const size_t count = std::min(kGatherRows, nodes.size() - done);
      for (size_t i = 0; i < count; ++i) rows[i] = vectors_.at(nodes[done + i]);
      gathered(rows, nodes.subspan(done, count), out + done);
    }
  }

 private:
  // Enough lines to cover a 128-dimensional f32 vector at any alignment (9 lines); longer ones
  // are streamed by the hardware after the first lines.
  static constexpr size_t kPrefetchLines = 16;

  static constexpr size_t kGatherRows = 64;

  void gathered(const float* const* rows, std::span<const uint32_t> nodes, float* out) const {
    const size_t n = vectors_.dimensions;
    if constexpr (D::kFromDot) {
      dot_product_gather(query_, rows, nodes.size(), n, out);
      for (size_t i = 0; i < nodes.size(); ++i) {
        const float norm = vectors_.norms_squared ? vectors_.norms_squared[nodes[i]] : 0.0f;
        out[i] = D::from_dot(out[i], query_norm_, norm);
      }
    } else {
      l2_distance_squared_gather(query_, rows, nodes.size(), n, out);
    }
  }

  float exact(const float* vector) const {
    return D::distance_precomputed(query_, query_norm_, vector, vectors_.dimensions);
  }

  const float* query_;
  float query_norm_;
  StridedVectors vectors_;
  std::optional<QueryPrep> prep_;
  mutable std::vector<float> decoded_;  // scratch for one decoded node
};

}  // namespace vesk
