/*
 * Tests for RecordStore, which keeps records in numbered slots and maps each identifier to its one
 * live slot. Replacing or removing a record tombstones its slot, but the record stays readable by
 * slot until compaction. A store built from a snapshot is also checked, where a later slot for the
 * same identifier wins and the deleted set drops slots. A final churn test compares the identifier
 * index with a plain array model.
 */
#include "vector/store/record_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

// Three components, with the first equal to x, so checks can tell vectors apart by element 0.
std::vector<float> vec(float x) { return {x, x + 1, x + 2}; }

TEST(RecordStore, ReplaceTombstonesPreviousSlot) {
  RecordStore store;
  EXPECT_EQ(*store.set("a", vec(1), std::nullopt), 0u);
  // Replacement never reuses a slot: "a" moves from slot 0 to slot 1, and slot 0 counts as
  // deleted.
  EXPECT_EQ(*store.set("a", vec(2), JsonValue::integer(7)), 1u);
  EXPECT_EQ(store.len(), 1u);
  EXPECT_EQ(store.slot_count(), 2u);
  EXPECT_EQ(store.deleted_count(), 1u);
  EXPECT_EQ(store.get_by_slot(0), nullptr);
  EXPECT_FALSE(store.is_live(0));
  // A tombstoned slot keeps its record until compaction.
  EXPECT_EQ(store.get_id(0), "a");
  EXPECT_EQ((*store.get_vector(0))[0], 1.0f);
  EXPECT_EQ(store.get("a")->vector, vec(2));
  EXPECT_EQ(store.get_slot("a"), 1u);
}

TEST(RecordStore, DeleteUnknownOrTwiceChangesNothing) {
  RecordStore store;
  ASSERT_TRUE(store.set("a", vec(1), std::nullopt));
  EXPECT_FALSE(store.remove("zzz"));
  // remove returns the freed slot, so a second remove or an unknown identifier returns nothing.
  EXPECT_EQ(store.remove("a"), 0u);
  EXPECT_FALSE(store.remove("a"));
  EXPECT_EQ(store.len(), 0u);
  EXPECT_TRUE(store.is_empty());
  EXPECT_EQ(store.get("a"), nullptr);
  // Re-setting gives a fresh slot; the old one stays tombstoned.
  EXPECT_EQ(*store.set("a", vec(3), std::nullopt), 1u);
  EXPECT_FALSE(store.is_live(0));
  EXPECT_EQ(store.len(), 1u);
}

TEST(RecordStore, FirstVectorFixesDimension) {
  RecordStore store;
  // The first stored vector sets the store to four dimensions.
  ASSERT_TRUE(store.set("a", {1, 2, 3, 4}, std::nullopt));
  EXPECT_EQ(store.dimensions(), 4u);
  auto bad = store.set("b", {1, 2}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Vector dimension mismatch: expected 4, got 2");
  // The rejected set takes no slot and leaves the live count at one.
  EXPECT_EQ(store.slot_count(), 1u);
  EXPECT_EQ(store.len(), 1u);
  store.set_dimensions(9);  // only while unknown
  EXPECT_EQ(store.dimensions(), 4u);
}

TEST(RecordStore, UpdateMetadataReachesTombstonedSlotsAndMarksDirty) {
  RecordStore store;
  ASSERT_TRUE(store.set("a", vec(1), std::nullopt));
  ASSERT_TRUE(store.remove("a"));
  store.take_dirty_slots();
  // Slot 0 is tombstoned yet still holds its record, so the update succeeds and marks the slot
  // dirty.
  ASSERT_TRUE(store.update_metadata(0, JsonValue::string("x")));
  EXPECT_TRUE(store.dirty_slots().contains(0));
  auto missing = store.update_metadata(5, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Slot 5 not found");
}

TEST(RecordStore, CompactRenumbersLiveSlotsInOrder) {
  RecordStore store;
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(store.set(id, vec(1), std::nullopt));
  ASSERT_TRUE(store.set("b", vec(2), std::nullopt));  // slot 4; slot 1 dead
  ASSERT_TRUE(store.remove("c"));                     // slot 2 dead
  store.take_dirty_slots();
  std::vector<uint32_t> mapping = store.compact();
  // Slots were a0, b1, c2, d3, b4 with 1 and 2 dead; live 0, 3, 4 become 0, 1, 2, and dead slots
  // map to UINT32_MAX.
  EXPECT_EQ(mapping, (std::vector<uint32_t>{0, UINT32_MAX, UINT32_MAX, 1, 2}));
  EXPECT_EQ(store.slot_count(), 3u);
  EXPECT_EQ(store.deleted_count(), 0u);
  // Every moved-or-kept live slot is dirty after compaction: three here.
  EXPECT_EQ(store.dirty_slots().cardinality(), 3u);
  EXPECT_EQ(store.get_slot("a"), 0u);
  EXPECT_EQ(store.get_slot("d"), 1u);
  EXPECT_EQ(store.get_slot("b"), 2u);
  EXPECT_EQ(store.get("b")->vector, vec(2));
  EXPECT_FALSE(store.get_slot("c"));
}

TEST(RecordStore, SnapshotRebuildKeepsOneLiveSlotPerIdentifier) {
  std::vector<std::optional<Record>> slots;
  slots.emplace_back(Record("a", vec(1), std::nullopt));
  slots.emplace_back(std::nullopt);  // a dropped record
  slots.emplace_back(Record("b", vec(2), std::nullopt));
  slots.emplace_back(Record("a", vec(3), std::nullopt));  // shadows slot 0
  slots.emplace_back(Record("c", vec(4), std::nullopt));
  Roaring deleted;
  // Slot 4 ("c") is in the deleted set, so "c" has no live slot.
  deleted.add(4);
  RecordStore store = RecordStore::from_snapshot(std::move(slots), std::move(deleted), 3);
  EXPECT_EQ(store.len(), 2u);
  // Slots 0 and 3 both hold "a"; the later slot 3 wins and slot 0 is not live.
  EXPECT_EQ(store.get_slot("a"), 3u);
  EXPECT_EQ(store.get_slot("b"), 2u);
  EXPECT_FALSE(store.get_slot("c"));
  EXPECT_FALSE(store.is_live(0));
  EXPECT_EQ(store.dirty_slots().cardinality(), 0u);
  std::vector<uint32_t> live;
  store.for_each_live([&](uint32_t slot, const Record&) { live.push_back(slot); });
  EXPECT_EQ(live, (std::vector<uint32_t>{2, 3}));
}

// Many identifiers through inserts, replacements and deletes: the index must agree with a model.
TEST(RecordStore, IdentifierIndexMatchesModelUnderChurn) {
  RecordStore store(1);
  std::vector<int> model(3000, -1);  // identifier number -> live slot
  uint32_t next_slot = 0;
  for (int round = 0; round < 20000; ++round) {
    // 7919 shares no factor with 3000, so each identifier number comes up once every 3000 rounds.
    int n = (round * 7919) % 3000;
    std::string id = "id-" + std::to_string(n);
    if (round % 3 == 2) {
      auto slot = store.remove(id);
      EXPECT_EQ(slot.has_value(), model[n] >= 0);
      model[n] = -1;
    } else {
      // Each set takes the next slot number, whether it inserts or replaces.
      ASSERT_EQ(*store.set(id, {1.0f}, std::nullopt), next_slot);
      model[n] = static_cast<int>(next_slot++);
    }
  }
  uint32_t live = 0;
  for (int n = 0; n < 3000; ++n) {
    auto slot = store.get_slot("id-" + std::to_string(n));
    EXPECT_EQ(slot ? static_cast<int>(*slot) : -1, model[n]);
    live += model[n] >= 0;
  }
  EXPECT_EQ(store.len(), live);
  // Each slot not live is counted as deleted.
  EXPECT_EQ(store.deleted_count(), store.slot_count() - live);
}

}  // namespace
}  // namespace vesk
