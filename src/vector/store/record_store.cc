/*
 * Keeps every version of every record in an append-only slot list. set appends at the end and
 * tombstones the identifier's earlier live slot; remove tombstones without erasing; compact
 * rebuilds densely through from_snapshot. The identifier index reads identifiers back from slots_
 * through id_of(), so a slot must already hold its record before it is inserted there. Creations,
 * tombstones and metadata changes all enter dirty_slots_ until take_dirty_slots hands them over.
 */
#include "vector/store/record_store.h"

#include "common/str_cat.h"

namespace vesk {

RecordStore RecordStore::from_snapshot(std::vector<std::optional<Record>> slots, Roaring deleted,
                                       uint32_t dimensions) {
  RecordStore store(dimensions);
  store.slots_ = std::move(slots);
  store.deleted_ = std::move(deleted);
  for (uint32_t slot = 0; slot < store.slots_.size(); ++slot) {
    // Empty and already tombstoned slots never enter the index.
    if (!store.slots_[slot] || !store.is_live(slot)) continue;
    // A later live slot of the same identifier shadows an earlier one; tombstone the earlier so
    // that exactly one slot per identifier stays live.
    if (auto shadowed = store.id_to_slot_.insert(store.slots_[slot]->id, slot, store.id_of())) {
      store.deleted_.add(*shadowed);
    }
  }
  // Counted from the index after shadowed slots are tombstoned: slots 0 and 1 both live as "a"
  // leave slot 0 tombstoned and a count of 1.
  store.live_count_ = static_cast<uint32_t>(store.id_to_slot_.size());
  return store;
}

Result<uint32_t> RecordStore::set(std::string id, std::vector<float> vector,
                                  std::optional<JsonValue> metadata) {
  // The check comes before the append, so a mismatch leaves the store untouched.
  if (dimensions_ == 0) {
    dimensions_ = static_cast<uint32_t>(vector.size());
  } else if (vector.size() != dimensions_) {
    return Fail(ErrorCode::InvalidArgument, 
        str_cat("Vector dimension mismatch: expected ", dimensions_, ", got ", vector.size()));
  }
  const auto slot = static_cast<uint32_t>(slots_.size());
  slots_.emplace_back(Record(std::move(id), std::move(vector), std::move(metadata)));
  if (auto previous = id_to_slot_.insert(slots_.back()->id, slot, id_of())) {
    // The liveness check keeps an already tombstoned slot from lowering live_count_ a second time.
    if (is_live(*previous)) tombstone(*previous);
  }
  // A replacement first drops the count and then raises it again, so 3 live records stay 3.
  ++live_count_;
  dirty_slots_.add(slot);
  return slot;
}

std::optional<uint32_t> RecordStore::remove(std::string_view id) {
  auto slot = id_to_slot_.erase(id, id_of());
  if (slot && is_live(*slot)) tombstone(*slot);
  return slot;
}

void RecordStore::tombstone(uint32_t slot) {
  deleted_.add(slot);
  dirty_slots_.add(slot);
  // Keeps the unsigned count from wrapping below zero.
  if (live_count_ > 0) --live_count_;
}

const Record* RecordStore::get(std::string_view id) const {
  auto slot = get_slot(id);
  return slot ? &*slots_[*slot] : nullptr;
}

std::optional<uint32_t> RecordStore::get_slot(std::string_view id) const {
  return id_to_slot_.find(id, id_of());
}

std::optional<std::string_view> RecordStore::get_id(uint32_t slot) const {
  if (slot >= slots_.size() || !slots_[slot]) return std::nullopt;
  return std::string_view(slots_[slot]->id);
}

std::optional<std::span<const float>> RecordStore::get_vector(uint32_t slot) const {
  if (slot >= slots_.size() || !slots_[slot]) return std::nullopt;
  return std::span<const float>(slots_[slot]->vector);
}

void RecordStore::set_dimensions(uint32_t dimensions) {
  if (dimensions_ == 0) dimensions_ = dimensions;
}

Result<void> RecordStore::update_metadata(uint32_t slot, std::optional<JsonValue> metadata) {
  if (slot >= slots_.size() || !slots_[slot]) return Fail(ErrorCode::NotFound, str_cat("Slot ", slot, " not found"));
  dirty_slots_.add(slot);
  slots_[slot]->metadata = std::move(metadata);
  return {};
}

Roaring RecordStore::take_dirty_slots() {
  // The member is reset explicitly so it does not rely on a moved-from bitmap being empty.
  Roaring taken = std::move(dirty_slots_);
  dirty_slots_ = Roaring();
  return taken;
}

std::vector<uint32_t> RecordStore::compact() {
  std::vector<uint32_t> new_slot_of(slots_.size(), UINT32_MAX);
  std::vector<std::optional<Record>> kept;
  kept.reserve(live_count_);
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    if (!slots_[slot] || !is_live(slot)) continue;
    new_slot_of[slot] = static_cast<uint32_t>(kept.size());
    kept.push_back(std::move(slots_[slot]));
  }
  *this = from_snapshot(std::move(kept), Roaring(), dimensions_);
  // Every renumbered slot is marked dirty, because each slot now holds a different record.
  if (!slots_.empty()) dirty_slots_.addRange(0, slots_.size());
  return new_slot_of;
}

}  // namespace vesk
