// GraphNodeDistance<D>: the comparison distance between two nodes of a graph, x's vector first,
// as the neighbour-selection heuristic and reverse-link pruning use it (neighbor_selection.h).
//
// Over f32 vectors it is the metric between the two vectors. Over the codes of trained SQ8
// storage, x's decoded vector is prepared as an SQ8 query and the SQ8 estimate to y's codes is
// used; a node without an estimate falls back to the metric between the two decoded vectors.
// The heuristic asks for many distances from the same x in a row, so the prepared x is kept
// until another x is asked for.
//
// Not thread-safe: one object serves one selection on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compression/scalar_params.h"
#include "vector/hnsw/index/neighbor_selection.h"
#include "vector/hnsw/node_storage/node_storage.h"
#include "vector/hnsw/node_storage/strided_vectors.h"

namespace vesk {

template <class D>
class GraphNodeDistance {
 public:
  explicit GraphNodeDistance(StridedVectors vectors) : vectors_(vectors) {
    if (!vectors.sq8) return;
    decoded_x_.resize(vectors.dimensions);
    decoded_y_.resize(vectors.dimensions);
  }

  float operator()(uint32_t x, uint32_t y) const {
    if (!vectors_.sq8) return NodeDistance<D>{vectors_}(x, y);
    const NodeStorage& storage = *vectors_.sq8;
    if (prepared_for_ != x) {
      storage.dequantize_into(x, decoded_x_);
      prep_ = storage.prepare_query(decoded_x_);
      prepared_for_ = x;
    }
    if (prep_) {
      if (const auto estimate = storage.distance_sq8(*prep_, y)) return *estimate;
    }
    storage.dequantize_into(y, decoded_y_);
    return D::distance(decoded_x_.data(), decoded_y_.data(), vectors_.dimensions);
  }

  // out[i] = (*this)(x, ys[i]); f32 vectors take the block form of NodeDistance.
  void distances(uint32_t x, std::span<const uint32_t> ys, float* out) const {
    if (!vectors_.sq8) return NodeDistance<D>{vectors_}.distances(x, ys, out);
    for (size_t i = 0; i < ys.size(); ++i) out[i] = (*this)(x, ys[i]);
  }

 private:
  StridedVectors vectors_;
  mutable std::optional<uint32_t> prepared_for_;
  mutable std::optional<QueryPrep> prep_;
  mutable std::vector<float> decoded_x_;
  mutable std::vector<float> decoded_y_;
};

}  // namespace vesk
