/*
 * Implements the two segment kinds over HNSWIndex: a mutable segment keeps a table from node id to
 * store slot and rewrites graph answers through it, while freezing writes that table into the
 * graph's records so frozen searches answer with store slots directly. Compaction updates the
 * table, or for a frozen segment yields an owned copy with rewritten records; both count nodes
 * left at kDroppedSlot. Locality renumbering reorders nodes, so any slot table has to follow the
 * new order.
 */
#include "vector/segments/segment.h"

#include <algorithm>
#include <utility>

#include "vector/hnsw/node_storage/permutation.h"

namespace vesk {

void write_record_slots(HNSWIndex& index, std::span<const uint32_t> slots) {
  // Nodes beyond slots keep their record slot, their own node id in a mutable graph, matching
  // store_slot's fallback.
  const size_t count = std::min(slots.size(), index.len());
  for (uint32_t n = 0; n < count; ++n) index.set_slot(n, slots[n]);
}

// ---- MutableSegment ----

HNSWResult<MutableSegment> MutableSegment::with_capacity(size_t dimensions,
                                                         const HNSWParams& params,
                                                         Metric distance_fn, size_t capacity) {
  auto index = HNSWIndex::create(dimensions, params, distance_fn);
  if (!index) return std::unexpected(index.error());
  std::vector<uint32_t> slots;
  // A configured capacity is only an upper bound; reserve no more than a default segment.
  slots.reserve(std::min(capacity, kQuantizedCapacity));
  return MutableSegment(std::move(*index), std::move(slots), capacity);
}

HNSWResult<MutableSegment> MutableSegment::new_quantized(size_t dimensions,
                                                         const HNSWParams& params,
                                                         Metric distance_fn) {
  auto index = HNSWIndex::create(dimensions, params, distance_fn, /*quantized=*/true);
  if (!index) return std::unexpected(index.error());
  std::vector<uint32_t> slots;
  slots.reserve(kQuantizedCapacity);
  return MutableSegment(std::move(*index), std::move(slots), kQuantizedCapacity);
}

MutableSegment MutableSegment::from_index(HNSWIndex index, std::vector<uint32_t> slots,
                                          size_t capacity) {
  return MutableSegment(std::move(index), std::move(slots), capacity);
}

HNSWResult<uint32_t> MutableSegment::insert_with_slot(std::span<const float> vector,
                                                      uint32_t slot) {
  auto node = index_.insert(vector);
  // The slot is appended only when the graph accepted the vector, so a failed insert leaves slots_
  // as it was.
  if (node) slots_.push_back(slot);
  return node;
}

HNSWResult<void> MutableSegment::insert_parallel_with_slots(
    std::span<const std::span<const float>> vectors, std::span<const uint32_t> slots) {
  if (auto inserted = index_.insert_parallel(vectors); !inserted) return inserted;
  // Slots are appended only after the whole batch went in; slots must be as long as vectors to
  // keep one entry per node.
  slots_.insert(slots_.end(), slots.begin(), slots.end());
  return {};
}

void MutableSegment::renumber_slots(std::span<const uint32_t> new_slot_of) {
  std::vector<uint32_t> slots(len());
  // dropped_ is recounted from zero, since a slot dropped earlier maps to kDroppedSlot again
  // through renumbered_slot.
  dropped_ = 0;
  for (uint32_t node = 0; node < slots.size(); ++node) {
    // store_slot is read before slots_ is replaced, so nodes past the old table renumber their own
    // node id.
    slots[node] = renumbered_slot(store_slot(node), new_slot_of);
    dropped_ += slots[node] == kDroppedSlot ? 1 : 0;
  }
  slots_ = std::move(slots);
}

void MutableSegment::renumber_for_locality() {
  std::vector<uint32_t> slots(len());
  // Store slots are captured before the graph is reordered, while node ids still index slots_.
  for (uint32_t node = 0; node < slots.size(); ++node) slots[node] = store_slot(node);
  const std::vector<uint32_t> order = index_.renumber_for_locality();
  // An empty order means the graph kept its numbering, so slots_ is left untouched.
  if (order.empty()) return;
  slots_ = permuted(slots, order);
  // Record slots are reset to node ids, restoring the mutable rule that a record holds its own
  // node id.
  for (uint32_t node = 0; node < slots_.size(); ++node) index_.set_slot(node, node);
}

HNSWResult<std::vector<Hit>> MutableSegment::search(std::span<const float> query, size_t k,
                                                   size_t ef) const {
  auto hits = index_.search(query, k, ef);
  if (hits) to_store_slots(*hits);
  return hits;
}

// ---- FrozenSegment ----

FrozenSegment::FrozenSegment(HNSWIndex index, uint64_t id) : index_(std::move(index)), id_(id) {
  const NodeStorage& storage = index_.storage();
  for (uint32_t node = 0; node < storage.len(); ++node) {
    // Counted once here; a frozen segment is never modified afterwards, so dropped_ stays correct.
    dropped_ += storage.slot(node) == kDroppedSlot ? 1 : 0;
  }
}

FrozenSegment FrozenSegment::from_mutable(MutableSegment segment) {
  HNSWIndex& index = segment.index_;
  // An empty graph is left untrained, as there is nothing to train on.
  if (index.storage().is_sq8() && !index.storage().sq8_trained() && index.len() > 0) {
    // A frozen SQ8 graph holds codes, whatever its size. Training fails only for dimensions
    // no quantizer supports; the graph then keeps searching its buffered vectors exactly.
    (void)index.train_quantization();
  }
  // Slots are written before renumbering, while node n still matches slots_[n]; afterwards nodes
  // would get other nodes' store slots.
  write_record_slots(index, segment.slots_);
  index.shrink_to_fit();
  // Records already hold store slots, so unlike MutableSegment::renumber_for_locality no table has
  // to follow the new order.
  index.renumber_for_locality();
  return FrozenSegment(std::move(segment.index_), segment.id_);
}

FrozenSegment FrozenSegment::from_parts(HNSWIndex index, uint64_t id) {
  index.renumber_for_locality();
  return FrozenSegment(std::move(index), id);
}

std::optional<FrozenSegment> FrozenSegment::renumbered(std::span<const uint32_t> new_slot_of,
                                                       uint64_t id) const {
  const NodeStorage& storage = index_.storage();
  uint32_t node = 0;
  // Finds the first node whose slot changes, so an unchanged segment costs no copy: slots 0, 1, 2
  // under new_slot_of {0, UINT32_MAX, 1} stop at node 1.
  while (node < storage.len() &&
         renumbered_slot(storage.slot(node), new_slot_of) == storage.slot(node)) {
    ++node;
  }
  if (node == storage.len()) return std::nullopt;
  HNSWIndex copy = index_.owned_copy();
  // Nodes before the first changed one keep their slots in the copy; from there every node is
  // rewritten, some to the same value.
  for (; node < storage.len(); ++node) {
    copy.set_slot(node, renumbered_slot(storage.slot(node), new_slot_of));
  }
  return FrozenSegment(std::move(copy), id);
}

std::vector<Hit> FrozenSegment::search(std::span<const float> query, size_t k, size_t ef) const {
  auto hits = index_.search(query, k, ef);
  return hits ? std::move(*hits) : std::vector<Hit>{};
}

}  // namespace vesk
