// Segments: the independent graphs that a store's vectors are indexed in.
//
// A store has exactly one MutableSegment, which takes every insert, and any number of
// FrozenSegments, which are read-only. Graph nodes are numbered per segment; each node also
// stands for a store slot:
//   - in a mutable segment a node's record slot holds its own node id (the graph's insert sets
//     it so) and the store slot lives in `slots()[node]`;
//   - freezing writes each node's store slot into its record, so a frozen segment's graph
//     answers with store slots directly.
// A node without an entry in `slots()` (possible only for indexes wrapped with from_index)
// stands for the slot equal to its node id.
//
// A graph built at once (a bulk build, a merge) or frozen has its nodes renumbered for locality
// (locality_order.h): node ids then follow the graph, not insertion order.
//
// Compaction renumbers the store's slots without rebuilding a graph: every node takes its
// record's new slot, and a node whose record compaction dropped stands for kDroppedSlot from then
// on. Such a node still guides searches through its graph, but no slot test of the store passes
// it, and the merge that next rewrites its segment leaves it out.
//
// Concurrency: the mutable segment is written under the owner's exclusive access and searched
// under shared access. A frozen segment is never modified after creation and is shared by
// reference counting between the segment manager, concurrent searches and a background merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "distance/metric.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/index/hnsw_index.h"
#include "vector/hnsw/types.h"
#include "vector/hit.h"

namespace vesk {

inline constexpr uint32_t kDroppedSlot = UINT32_MAX;

// The slot that `slot` takes under a compaction's renumbering `new_slot_of` (the new slot of each
// old slot, UINT32_MAX for the dropped ones): kDroppedSlot for a dropped record, and for a slot
// already dropped by an earlier compaction.
inline uint32_t renumbered_slot(uint32_t slot, std::span<const uint32_t> new_slot_of) {
  return slot < new_slot_of.size() ? new_slot_of[slot] : kDroppedSlot;
}

// Overwrites the record slot of node n with slots[n] for every n below
// min(slots.size(), index.len()). The index must be backed by owned (not mapped) storage.
void write_record_slots(HNSWIndex& index, std::span<const uint32_t> slots);

class MutableSegment {
 public:
  // A quantized segment holds this many vectors whatever segment capacity is configured.
  static constexpr size_t kQuantizedCapacity = 100'000;

  // An empty full-precision segment, full after `capacity` vectors; id 0. Parameters that fail
  // validation give InvalidParams.
  static HNSWResult<MutableSegment> with_capacity(size_t dimensions, const HNSWParams& params,
                                                  Metric distance_fn, size_t capacity);
  // An empty SQ8 segment of kQuantizedCapacity; requires the L2 metric (InvalidParams).
  static HNSWResult<MutableSegment> new_quantized(size_t dimensions, const HNSWParams& params,
                                                  Metric distance_fn);
  // Wraps a graph built elsewhere, whose node n stands for store slot slots[n].
  static MutableSegment from_index(HNSWIndex index, std::vector<uint32_t> slots,
                                   size_t capacity);

  MutableSegment(MutableSegment&&) noexcept = default;
  MutableSegment& operator=(MutableSegment&&) noexcept = default;

  size_t len() const { return index_.len(); }
  bool is_empty() const { return len() == 0; }
  bool is_full() const { return len() >= capacity_; }
  size_t capacity() const { return capacity_; }
  uint64_t id() const { return id_; }
  void set_id(uint64_t id) { id_ = id; }
  const HNSWIndex& index() const { return index_; }
  std::span<const uint32_t> slots() const { return slots_; }
  // Nodes standing for kDroppedSlot.
  size_t dropped() const { return dropped_; }
  // Calls fn(slot) with the store slot of every node not dropped.
  template <class Fn>
  void for_each_slot(Fn&& fn) const {
    for (uint32_t node = 0; node < len(); ++node) {
      if (const uint32_t slot = store_slot(node); slot != kDroppedSlot) fn(slot);
    }
  }
  // Gives every node its record's slot under a compaction's renumbering (see renumbered_slot).
  void renumber_slots(std::span<const uint32_t> new_slot_of);
  // Gives the nodes of a finished graph an order for searching (HNSWIndex::renumber_for_locality);
  // every node keeps its store slot, and its record slot is its new node id.
  void renumber_for_locality();

  // Inserts the vector as the next node standing for `slot` and returns the node id. On error
  // the segment is unchanged.
  HNSWResult<uint32_t> insert_with_slot(std::span<const float> vector, uint32_t slot);
  // Inserts the vectors as the next nodes, node i standing for slots[i], on the thread pool
  // (HNSWIndex::insert_parallel); a vector the graph refuses fails before anything changes.
  HNSWResult<void> insert_parallel_with_slots(std::span<const std::span<const float>> vectors,
                                              std::span<const uint32_t> slots);

  // The k nearest nodes, ascending by distance, as the store slots they stand for.
  HNSWResult<std::vector<Hit>> search(std::span<const float> query, size_t k, size_t ef) const;
  // The k nearest nodes whose store slot passes `passes`, by the graph's filtered search
  // (HNSWIndex::search_with_filter, with the caller's selectivity estimate); the test sees store
  // slots, not node ids.
  template <class Passes>
  HNSWResult<std::vector<Hit>> search_with_filter(std::span<const float> query, size_t k,
                                                  size_t ef, const Passes& passes,
                                                  float selectivity) const {
    // A mutable node's record slot is its node id; the test needs the store slot.
    auto hits = index_.search_with_filter(
        query, k, ef, [&](uint32_t node) { return passes(store_slot(node)); }, selectivity);
    if (hits) to_store_slots(*hits);
    return hits;
  }

 private:
  friend class FrozenSegment;

  MutableSegment(HNSWIndex index, std::vector<uint32_t> slots, size_t capacity)
      : index_(std::move(index)), slots_(std::move(slots)), capacity_(capacity) {}

  uint32_t store_slot(uint32_t node) const {
    return node < slots_.size() ? slots_[node] : node;
  }
  // Replaces the node ids the graph answers with by the store slots they stand for.
  void to_store_slots(std::vector<Hit>& hits) const {
    for (Hit& hit : hits) hit.slot = store_slot(hit.slot);
  }

  HNSWIndex index_;
  std::vector<uint32_t> slots_;
  size_t capacity_;
  uint64_t id_ = 0;
  size_t dropped_ = 0;
};

class FrozenSegment {
 public:
  // Freezes `segment`: every node's record slot is overwritten with its store slot, the nodes
  // are renumbered for locality, and the frozen segment keeps the mutable segment's id.
  static FrozenSegment from_mutable(MutableSegment segment);
  // Wraps a graph whose records already hold store slots, renumbered for locality.
  static FrozenSegment from_parts(HNSWIndex index, uint64_t id);

  // Reads a segment file (segment_file.h): the records are used in place from a read-only
  // mapping of the file, which lives as long as the segment. Format violations fail with
  // Storage or Serialization errors, system failures with Io errors.
  static HNSWResult<FrozenSegment> load_mmap(const std::filesystem::path& path);

  FrozenSegment(FrozenSegment&&) noexcept = default;
  FrozenSegment& operator=(FrozenSegment&&) noexcept = default;

  // A copy in owned memory with id `id` whose nodes stand for their records' slots under a
  // compaction's renumbering (see renumbered_slot); nothing when no node's slot changes.
  std::optional<FrozenSegment> renumbered(std::span<const uint32_t> new_slot_of,
                                          uint64_t id) const;

  // Writes this segment to `path` atomically: into "<name>.bin.tmp" beside it, synced, renamed
  // over `path`, then the directory synced. A failed write leaves the temporary file behind (a
  // later clean-up removes it); a failed rename removes it.
  HNSWResult<void> save(const std::filesystem::path& path) const;

  // The k nearest nodes as store slots, ascending. A frozen segment never fails a search: an
  // error of the graph search (a bad query, for instance) yields an empty list.
  std::vector<Hit> search(std::span<const float> query, size_t k, size_t ef) const;
  template <class Passes>
  std::vector<Hit> search_with_filter(std::span<const float> query, size_t k, size_t ef,
                                      const Passes& passes, float selectivity) const {
    auto hits = index_.search_with_filter(query, k, ef, passes, selectivity);
    return hits ? std::move(*hits) : std::vector<Hit>{};
  }

  uint64_t id() const { return id_; }
  size_t len() const { return index_.len(); }
  bool is_empty() const { return len() == 0; }
  // Nodes standing for kDroppedSlot, and the others.
  size_t dropped() const { return dropped_; }
  size_t live_len() const { return len() - dropped_; }
  // Calls fn(slot) with the store slot of every node not dropped.
  template <class Fn>
  void for_each_slot(Fn&& fn) const {
    const NodeStorage& storage = index_.storage();
    for (uint32_t node = 0; node < storage.len(); ++node) {
      if (const uint32_t slot = storage.slot(node); slot != kDroppedSlot) fn(slot);
    }
  }
  std::optional<uint32_t> entry_point() const { return index_.entry_point(); }
  Metric distance_function() const { return index_.distance_fn(); }
  const HNSWIndex& index() const { return index_; }

 private:
  FrozenSegment(HNSWIndex index, uint64_t id);

  HNSWIndex index_;
  uint64_t id_;
  size_t dropped_ = 0;
};

using SharedFrozenSegment = std::shared_ptr<const FrozenSegment>;

}  // namespace vesk
