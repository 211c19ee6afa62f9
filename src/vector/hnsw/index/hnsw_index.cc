/*
 * Builds and configures HNSWIndex values. create starts an empty index; from_storage rebuilds one
 * around loaded node storage after checking its parameters and entry point, recomputing the
 * squared norms when the index keeps them; owned_copy copies it. distance_vectors gives the
 * strided view that distance computations read, taken from the SQ8 codes or from the f32 vectors
 * with their cached norms. The neighbour-selection wrappers choose the metric's distance type
 * once, then run the heuristic. Renumbering and training both clear the cached level-0 selections.
 */
#include "vector/hnsw/index/hnsw_index.h"

#include "distance/kernels.h"
#include "vector/hnsw/index/graph_node_distance.h"
#include "distance/metric_dispatch.h"
#include "vector/hnsw/index/locality_order.h"
#include "vector/hnsw/index/neighbor_selection.h"
#include "vector/hnsw/node_storage/permutation.h"

namespace vesk {

HNSWResult<HNSWIndex> HNSWIndex::create(size_t dimensions, const HNSWParams& params,
                                        Metric distance_fn, bool quantized) {
  if (auto problem = params.validate()) {
    return std::unexpected(HNSWError::InvalidParams{*problem});
  }
  // This check runs before any storage is created, so a refused metric allocates nothing.
  if (quantized && distance_fn != Metric::L2) {
    return std::unexpected(
        HNSWError::InvalidParams{"SQ8 quantization only supports L2 distance function"});
  }
  NodeStorage storage = quantized
                            ? NodeStorage::create_sq8(dimensions, params.m, params.max_level)
                            : NodeStorage::create(dimensions, params.m, params.max_level);
  // There is no entry point because the index starts empty, and the random state starts from
  // params.seed.
  return HNSWIndex(std::move(storage), params, distance_fn, std::nullopt, params.seed);
}

HNSWIndex HNSWIndex::owned_copy() const {
  HNSWIndex copy(storage_.owned_copy(), params_, distance_fn_, entry_point_, rng_state_);
  // The norms are copied as already computed rather than recomputed, so the copy's cosine
  // distances match the source's exactly.
  copy.norms_squared_ = norms_squared_;
  return copy;
}

std::vector<uint32_t> HNSWIndex::renumber_for_locality() {
  // With fewer than two nodes there is no order to improve; an empty result tells the caller that
  // no node moved.
  if (len() < 2 || !storage_.can_renumber()) return {};
  std::vector<uint32_t> order = locality_order(storage_, entry_point_);
  const std::vector<uint32_t> new_of_old = storage_.renumber(order);
  // The entry point and the norms must follow their nodes to the new ids, and the cached
  // selections still name old ids, so they are dropped.
  if (entry_point_) entry_point_ = new_of_old[*entry_point_];
  norms_squared_ = permuted(norms_squared_, order);
  level0_selections_.clear();
  return order;
}

HNSWResult<HNSWIndex> HNSWIndex::from_storage(NodeStorage storage, const HNSWParams& params,
                                              Metric distance_fn,
                                              std::optional<uint32_t> entry_point,
                                              uint64_t rng_state) {
  if (auto problem = params.validate()) {
    return std::unexpected(HNSWError::InvalidParams{*problem});
  }
  if (storage.is_sq8() && distance_fn != Metric::L2) {
    return std::unexpected(
        HNSWError::InvalidParams{"SQ8 quantization only supports L2 distance function"});
  }
  // An entry point at or past len() would index outside the nodes on the first search, so it is
  // refused as damaged storage.
  if (entry_point && *entry_point >= storage.len()) {
    return std::unexpected(HNSWError::Storage{"Invalid segment: entry point beyond the nodes"});
  }
  HNSWIndex index(std::move(storage), params, distance_fn, entry_point, rng_state);
  // The norms are not stored; without them cosine distances would be computed another way and
  // could differ in the last bit from those of the graph before it was saved.
  if (index.keeps_norms()) {
    index.norms_squared_.reserve(index.len());
    for (uint32_t n = 0; n < index.len(); ++n) {
      index.norms_squared_.push_back(norm_squared(index.storage_.vector(n)));
    }
  }
  return index;
}

HNSWResult<void> HNSWIndex::train_quantization() {
  if (auto trained = storage_.train_quantization(); !trained) {
    return std::unexpected(HNSWError::Storage{trained.error(), ErrorCode::InvalidArgument});
  }
  level0_selections_.clear();  // kept over f32 distances, which the codes' estimates replace
  return {};
}

HNSWResult<StridedVectors> HNSWIndex::distance_vectors() const {
  if (storage_.sq8_trained()) {
    // Trained codes without parameters cannot be read, and this is reported as VectorNotFound{0}.
    if (!storage_.sq8_params()) return std::unexpected(HNSWError::VectorNotFound{0});
    const NodeLayout& layout = storage_.layout();
    return StridedVectors{storage_.data() + layout.vector_offset, layout.node_size,
                          layout.dimensions, storage_.len(), &storage_};
  }
  const auto vectors = storage_.exact_vectors();
  if (!vectors) return std::unexpected(HNSWError::VectorNotFound{0});
  // For example, 10 nodes with exact vectors for only 8 fail as VectorNotFound{8}, the first id
  // that has no vector.
  if (vectors->count < storage_.len()) {
    return std::unexpected(HNSWError::VectorNotFound{static_cast<uint32_t>(vectors->count)});
  }
  StridedVectors view = *vectors;
  // Norms are attached only when the list covers every node, so a partly filled list is never read
  // past its end.
  if (keeps_norms() && norms_squared_.size() >= storage_.len()) {
    view.norms_squared = norms_squared_.data();
  }
  return view;
}

HNSWResult<std::vector<uint32_t>> HNSWIndex::select_neighbors_heuristic_with_distances(
    std::span<const Candidate> candidates, size_t m) const {
  const auto vectors = distance_vectors();
  if (!vectors) return std::unexpected(vectors.error());
  return with_distance_type(distance_fn_, [&](auto d) {
    // A fresh GraphNodeDistance is made per call, because it keeps the prepared x in mutable state
    // that one selection on one thread owns.
    const GraphNodeDistance<decltype(d)> node_distance(*vectors);
    return vesk::select_neighbors_heuristic_with_distances(candidates, m, node_distance);
  });
}

HNSWResult<std::vector<uint32_t>> HNSWIndex::select_neighbors_heuristic(
    uint32_t base, std::span<const uint32_t> ids, size_t m) const {
  const auto vectors = distance_vectors();
  if (!vectors) return std::unexpected(vectors.error());
  return with_distance_type(distance_fn_, [&](auto d) {
    const GraphNodeDistance<decltype(d)> node_distance(*vectors);
    return vesk::select_neighbors_heuristic(base, ids, m, node_distance);
  });
}

}  // namespace vesk
