// ParallelBuilder: inserts many vectors at once on the process-wide thread pool, into a new
// graph or after the nodes of an existing one, and hands the graph over as an ordinary HNSWIndex.
//
// Levels are drawn for all new nodes first, in node order, from the index's seeded generator, so
// they never depend on thread timing. The nodes an index already has keep their records; their
// lists are copied into the build's storage and may receive reverse links like any other. The first 512 nodes are inserted one after another on the
// calling thread; the rest in parallel, each node becoming visible to other threads' searches
// only once its ready bit is set, so nobody navigates through a half-linked node. Reverse links
// are appended into the slack of NeighborStorage (32*M ids at level 0, 8*M above) and lists that
// grew beyond their normal size (2*M, M) are pruned with the selection heuristic at the end.
//
// The vectors go into the index's node records before any linking, and over full-precision
// storage the build computes its distances on those records, so the input is copied once; SQ8
// storage keeps codes there, and the build then works on its own f32 copy.
//
// Only graphs of at most 512 nodes are reproducible; beyond that the links depend on how the
// pool threads interleave.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vector/hnsw/atomic_bitvec.h"
#include "vector/hnsw/index/hnsw_index.h"
#include "vector/hnsw/node_storage/neighbor_storage.h"

namespace vesk {

class ParallelBuilder {
 public:
  // Nodes inserted sequentially before any parallel work starts.
  static constexpr size_t kSequentialNodes = 512;
  // Link slots per node relative to M: level 0, and each upper level.
  static constexpr size_t kLevel0SlackFactor = 32;
  static constexpr size_t kUpperSlackFactor = 8;

  // `index` is the graph the vectors are added to (freshly created, or over f32 storage with
  // nodes); its parameters, metric and storage kind are used. Every vector must already be
  // checked; the rows are read only by build().
  ParallelBuilder(HNSWIndex index, std::span<const std::span<const float>> vectors);

  HNSWResult<HNSWIndex> build();

 private:
  static constexpr uint32_t kNoEntryPoint = 0xFFFFFFFFu;

  std::vector<uint8_t> all_levels(size_t new_count);
  HNSWResult<void> store_vectors();
  void take_existing_lists();
  template <class D>
  HNSWResult<void> insert_node(uint32_t node, bool ready_check);
  template <class D>
  HNSWResult<void> insert_into_graph(uint32_t node, bool ready_check);
  template <class D>
  void connect_with_locks(uint32_t node, std::span<const uint32_t> selected, size_t layer);
  template <class D>
  void prune_all_overflows();
  template <class D>
  HNSWResult<void> insert_all();
  void update_entry_point(uint32_t node);
  HNSWResult<HNSWIndex> into_index();

  HNSWIndex index_;
  std::span<const std::span<const float>> input_;
  uint32_t first_new_;  // the first node this build adds
  std::vector<float> packed_;  // SQ8 storage only: node i at i * d
  std::vector<float> norms_squared_;  // of each vector when the index keeps norms, else empty
  StridedVectors vector_view_;  // the f32 vectors distances are computed on
  std::atomic<uint64_t> rng_state_;
  std::vector<uint8_t> levels_;
  NeighborStorage neighbors_;
  AtomicBitVec ready_bitmap_;
  AtomicBitVec needs_pruning_;
  std::atomic<uint32_t> entry_point_{kNoEntryPoint};
};

}  // namespace vesk
