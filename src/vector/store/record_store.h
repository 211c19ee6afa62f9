// RecordStore: every stored version of every record, addressed by slot.
//
// A new version of a record always gets a new slot at the end of `slots`; slots are never reused,
// and only compact() renumbers them. Replacing or deleting an identifier tombstones its slot (the
// slot enters `deleted`) but keeps the record until compaction, so graph nodes of dead slots can
// still be read and filtered out at search time.
//
// Invariants, after every operation:
// - a slot is live exactly when it is below slots.size(), holds a record and is not in `deleted`;
// - `id_to_slot` maps each live identifier to its only live slot, and nothing else;
// - live_count == id_to_slot.size();
// - `dirty_slots` holds every slot created, tombstoned or changed since the last take_dirty_slots().
//
// Not synchronised: callers serialise access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "common/error.h"
#include "vector/store/id_index.h"
#include "vector/store/record.h"

namespace vesk {

class RecordStore {
 public:
  explicit RecordStore(uint32_t dimensions = 0) : dimensions_(dimensions) {}

  // Rebuilds from a loaded slot list and tombstone set; a later live slot of an identifier wins.
  static RecordStore from_snapshot(std::vector<std::optional<Record>> slots, Roaring deleted,
                                   uint32_t dimensions);

  // Appends a new version and tombstones the identifier's previous live slot. Fails, changing
  // nothing, when the vector's length differs from a known dimension; the first vector of a store
  // with dimension 0 fixes it.
  Result<uint32_t> set(std::string id, std::vector<float> vector, std::optional<JsonValue> metadata);
  // Tombstones the identifier's live slot and returns it; nothing when the identifier is not live.
  std::optional<uint32_t> remove(std::string_view id);

  const Record* get(std::string_view id) const;
  // Inline: filtered graph search asks it for every node it visits.
  const Record* get_by_slot(uint32_t slot) const {
    if (slot >= slots_.size() || !slots_[slot] || !is_live(slot)) return nullptr;
    return &*slots_[slot];
  }
  // Whether the slot is not tombstoned; whether the slot exists is not checked.
  bool is_live(uint32_t slot) const { return !deleted_.contains(slot); }
  std::optional<uint32_t> get_slot(std::string_view id) const;
  // The identifier / vector of the record held in the slot, tombstoned or not.
  std::optional<std::string_view> get_id(uint32_t slot) const;
  std::optional<std::span<const float>> get_vector(uint32_t slot) const;

  uint32_t len() const { return live_count_; }
  bool is_empty() const { return live_count_ == 0; }
  uint32_t slot_count() const { return static_cast<uint32_t>(slots_.size()); }
  uint32_t dimensions() const { return dimensions_; }
  // Sets the dimension only while it is still unknown (0).
  void set_dimensions(uint32_t dimensions);
  uint64_t deleted_count() const { return deleted_.cardinality(); }
  const Roaring& deleted() const { return deleted_; }

  // Calls fn(slot, record) for every live slot in ascending order.
  template <class Fn>
  void for_each_live(Fn&& fn) const {
    for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot] && is_live(slot)) fn(slot, *slots_[slot]);
    }
  }

  // Replaces the metadata of the record in `slot`, tombstoned or not.
  Result<void> update_metadata(uint32_t slot, std::optional<JsonValue> metadata);

  Roaring take_dirty_slots();
  void restore_dirty_slots(const Roaring& slots) { dirty_slots_ |= slots; }
  const Roaring& dirty_slots() const { return dirty_slots_; }

  // Renumbers the live records densely in ascending slot order; every new slot becomes dirty.
  // Returns the new slot of every old live slot, indexed by old slot (UINT32_MAX for dead ones).
  std::vector<uint32_t> compact();

 private:
  auto id_of() const {
    return [this](uint32_t slot) -> std::string_view { return slots_[slot]->id; };
  }
  void tombstone(uint32_t slot);

  std::vector<std::optional<Record>> slots_;
  Roaring deleted_;
  IdIndex id_to_slot_;
  uint32_t live_count_ = 0;
  uint32_t dimensions_ = 0;
  Roaring dirty_slots_;
};

}  // namespace vesk
