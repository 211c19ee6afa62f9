// HNSWIndex: one HNSW graph over the vectors of a segment.
//
// Nodes are numbered from 0 in insertion order (until renumber_for_locality gives a finished
// graph an order for searching) and carry the store slot of their record; search
// returns Hits: slots with reported distances. Levels come from a seeded generator advanced once
// per accepted insert, so the same vectors inserted in the same order build the same graph.
//
// Invariants: the entry point is absent exactly while no node has been linked; it is a node of
// the highest level (the earliest inserted among equals). Level-0 lists hold at most 2*M ids,
// upper lists at most M.
//
// Concurrency: no internal locking. insert needs exclusive access; any number of threads may
// search under shared access, each with its own per-thread buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "distance/metric.h"
#include "vector/hnsw/acorn.h"
#include "vector/hnsw/candidate.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/index/kept_selections.h"
#include "vector/hnsw/node_storage/node_storage.h"
#include "vector/hnsw/types.h"
#include "vector/hit.h"

namespace vesk {

enum class SearchValidation { Continue, Empty };

class HNSWIndex {
 public:
  // An empty graph. SQ8 storage (`quantized`) requires the L2 metric; parameters that fail
  // HNSWParams::validate give InvalidParams.
  static HNSWResult<HNSWIndex> create(size_t dimensions, const HNSWParams& params,
                                      Metric distance_fn, bool quantized = false);

  // A graph over storage read back from a segment file, whose level generator continues from
  // `rng_state`. Parameters that fail validation, SQ8 storage under another metric than L2, and
  // an entry point beyond the storage fail (InvalidParams, Storage).
  static HNSWResult<HNSWIndex> from_storage(NodeStorage storage, const HNSWParams& params,
                                            Metric distance_fn,
                                            std::optional<uint32_t> entry_point,
                                            uint64_t rng_state);

  // Builds a complete graph over `vectors` (node i = vector i, slot i) on the process-wide thread
  // pool. Up to the first 512 vectors are inserted in order on the calling thread, so inputs of
  // at most 512 vectors give the same graph every time; larger ones depend on thread timing.
  static HNSWResult<HNSWIndex> build_parallel(size_t dimensions, const HNSWParams& params,
                                              Metric distance_fn, bool use_quantization,
                                              std::span<const std::vector<float>> vectors);
  // The same over rows held elsewhere (read during the call only), sparing the caller a copy.
  static HNSWResult<HNSWIndex> build_parallel_from_rows(
      size_t dimensions, const HNSWParams& params, Metric distance_fn, bool use_quantization,
      std::span<const std::span<const float>> vectors);

  HNSWIndex(HNSWIndex&&) noexcept = default;
  HNSWIndex& operator=(HNSWIndex&&) noexcept = default;
  // The same graph over an owned copy of the storage (see NodeStorage::owned_copy).
  HNSWIndex owned_copy() const;

  // Inserts a vector as the next node and returns its id. A wrong length or a NaN or infinite
  // component fails before anything changes.
  HNSWResult<uint32_t> insert(std::span<const float> vector);

  // Inserts the vectors as the next nodes (slot = node id) on the process-wide thread pool, as
  // the parallel build does: the links then depend on thread timing. Over SQ8 storage they are
  // inserted one by one. A wrong length or a NaN or infinite component in any of them fails
  // before anything changes; a storage failure leaves the graph unusable.
  HNSWResult<void> insert_parallel(std::span<const std::span<const float>> vectors);

  // The k nearest nodes to `query` (searching with max(k, ef) candidates on level 0) as store
  // slots with reported distances, ascending. An empty index gives an empty list.
  HNSWResult<std::vector<Hit>> search(std::span<const float> query, size_t k, size_t ef) const;

  // The k nearest nodes whose record slot passes `passes` (bool(uint32_t slot), called on the
  // searching thread), as slots with reported distances, ascending; every match reachable in the
  // graph is returned when fewer than k are. `selectivity` is the caller's estimate of the share
  // of nodes that pass; with the graph's size it chooses the strategy (see acorn.h) unless
  // `strategy` forces one, and it sets how many passing nodes the walk keeps. An empty index
  // gives an empty list. Defined in filtered_search.h.
  template <class Passes>
  HNSWResult<std::vector<Hit>> search_with_filter(
      std::span<const float> query, size_t k, size_t ef, const Passes& passes, float selectivity,
      std::optional<FilterStrategy> strategy = std::nullopt) const;

  // Checks k > 0, ef >= k, the query's length and values; Empty when there is nothing to search.
  HNSWResult<SearchValidation> validate_search_params(std::span<const float> query, size_t k,
                                                      size_t ef) const;

  // Best-first search of one layer from `entry_points`: (node id, comparison distance) pairs,
  // ascending, at most max(ef, distinct entry points) of them.
  HNSWResult<std::vector<Candidate>> search_layer(std::span<const float> query,
                                                  std::span<const uint32_t> entry_points,
                                                  size_t ef, size_t layer) const;

  // The neighbour-selection heuristic over this graph's vectors (see neighbor_selection.h);
  // VectorNotFound when a node's vector is not available.
  HNSWResult<std::vector<uint32_t>> select_neighbors_heuristic_with_distances(
      std::span<const Candidate> candidates, size_t m) const;
  HNSWResult<std::vector<uint32_t>> select_neighbors_heuristic(uint32_t base,
                                                               std::span<const uint32_t> ids,
                                                               size_t m) const;

  // Trains the SQ8 quantizer of untrained SQ8 storage from the vectors inserted so far, instead
  // of waiting for the 256th. Storage errors (no vector yet, full-precision or already trained
  // storage, a dimension above 65,535) leave the index unchanged.
  HNSWResult<void> train_quantization();
  // Releases the storage's room for nodes never added (a frozen graph never grows again).
  // Also forgets the memory kept for insertions.
  void shrink_to_fit() {
    storage_.shrink_to_fit();
    level0_selections_.clear();
  }

  // Renumbers the nodes in locality_order (locality_order.h), where the storage allows it
  // (NodeStorage::can_renumber), and returns the order applied (`old_of_new`); empty when the
  // nodes kept their ids. Records keep their slot fields as they were. Forgets the memory kept
  // for insertions.
  std::vector<uint32_t> renumber_for_locality();

  // Overwrites the store slot that node `node` answers with (graphs start with slot = node id).
  void set_slot(uint32_t node, uint32_t slot) { storage_.set_slot(node, slot); }

  const NodeStorage& storage() const { return storage_; }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  const HNSWParams& params() const { return params_; }
  Metric distance_fn() const { return distance_fn_; }
  uint64_t rng_state() const { return rng_state_; }
  size_t len() const { return storage_.len(); }
  size_t dimensions() const { return storage_.dimensions(); }

 private:
  friend class ParallelBuilder;

  HNSWIndex(NodeStorage storage, const HNSWParams& params, Metric distance_fn,
            std::optional<uint32_t> entry_point, uint64_t rng_state)
      : storage_(std::move(storage)),
        entry_point_(entry_point),
        params_(params),
        distance_fn_(distance_fn),
        rng_state_(rng_state) {}

  // The vectors that distances are computed on: f32 vectors, or the codes of trained SQ8
  // storage (see query_distance.h); VectorNotFound names the first node lacking one.
  HNSWResult<StridedVectors> distance_vectors() const;
  // The first k of a layer search's ascending results as Hits: record slots, reported distances.
  std::vector<Hit> to_hits(std::span<const Candidate> found, size_t k) const;
  // Whether norms_squared_ is kept: cosine over f32 vectors, the one metric that reads norms.
  bool keeps_norms() const { return distance_fn_ == Metric::Cosine && !storage_.is_sq8(); }
  template <class D>
  HNSWResult<void> link_new_node(uint32_t node, uint8_t level, std::span<const float> vector);
  template <class D>
  void add_reverse_link(uint32_t from, uint32_t to, size_t layer, StridedVectors vectors);

  NodeStorage storage_;
  // norm_squared() of node n's vector at n while keeps_norms(); distances read the norms only
  // when every node has one (a graph that misses some computes them per distance instead).
  std::vector<float> norms_squared_;
  // The heuristic's decisions over the full level-0 lists, so that a reverse link prunes with
  // few distances (memory only; rebuilt on demand after a copy or a load).
  KeptSelections level0_selections_;
  KeptSelections::Scratch selection_scratch_;
  std::optional<uint32_t> entry_point_;
  HNSWParams params_;
  Metric distance_fn_;
  uint64_t rng_state_;
};

}  // namespace vesk

#include "vector/hnsw/index/filtered_search.h"
