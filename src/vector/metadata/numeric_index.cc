/*
 * Keeps, for one number field, a map from key to the bitmap of slots holding it, plus an optional
 * column of each slot's key that slot_in_range reads. insert and remove update both. deserialize
 * fills only the map, then rebuild_slot_keys derives the column or drops it when the slots are too
 * sparse or a slot sits under two keys. Range queries go through entries_range, whose result
 * union_of_entries and count_of_entries consume.
 */
#include "vector/metadata/numeric_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "storage/portable_bitmap.h"
#include "vector/metadata/slot_bitmaps.h"

namespace vesk {

namespace {
constexpr uint32_t MAX_ENTRIES = 100'000'000;
// A read index whose highest slot passes twice its held slots plus this keeps no slot column:
// slots so sparse would leave it mostly empty, and the bytes may name any slot up to 2^32 - 1.
constexpr uint32_t kSparseSlotAllowance = 65'536;
}  // namespace

// NaN is less than nothing and everything else is less than NaN, so all NaNs form one class above
// every number; -0.0 < 0.0 is false both ways, so the two share a key.
bool TotalDoubleLess::operator()(double a, double b) const {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

void NumericIndex::insert(double key, uint32_t slot) {
  entries_[key].add(slot);
  set_slot_key(slot, key);
}

void NumericIndex::set_slot_key(uint32_t slot, double key) {
  if (!keys_by_slot_) return;
  if (slot >= slot_keys_.size()) {
    // New positions are NaN, meaning no key: inserting slot 9 into a 4-long column grows it to 10,
    // with positions 4 to 8 left NaN.
    slot_keys_.resize(slot + size_t{1}, std::numeric_limits<double>::quiet_NaN());
  }
  slot_keys_[slot] = key;
}

void NumericIndex::drop_slot_keys() {
  keys_by_slot_ = false;
  slot_keys_ = {};
}

const Roaring* NumericIndex::get_eq(double key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

Roaring NumericIndex::get_range(double lower, double upper) const {
  return union_of_entries(entries_range(lower, true, upper, true));
}

NumericIndex::EntryRange NumericIndex::entries_range(double lower, bool include_lower, double upper,
                                                     bool include_upper) const {
  // Equal bounds need both ends inclusive: [2, 2] holds key 2, while (2, 2] is empty.
  bool empty = std::isnan(lower) || std::isnan(upper) || lower > upper ||
               (lower == upper && !(include_lower && include_upper));
  if (empty) return {entries_.end(), entries_.end()};
  auto first = include_lower ? entries_.lower_bound(lower) : entries_.upper_bound(lower);
  // An upper bound of +infinity stops before the NaN key, since NaN sorts above it, so NaN keys
  // fall in no range.
  auto last = include_upper ? entries_.upper_bound(upper) : entries_.lower_bound(upper);
  return {first, last};
}

// From the final entries, so that a key read twice leaves no slot of its first bitmap behind.
void NumericIndex::rebuild_slot_keys() {
  size_t held = 0;
  uint32_t highest = 0;
  for (const auto& entry : entries_) {
    held += entry.second.cardinality();
    highest = std::max(highest, entry.second.maximum());
  }
  if (held == 0) return;
  // Example: 10 held slots with highest slot 70,000 reach 2 * 10 + 65,536 = 65,556, so no
  // 70,001-value column is allocated.
  if (highest >= 2 * held + kSparseSlotAllowance) return drop_slot_keys();
  slot_keys_.assign(highest + size_t{1}, std::numeric_limits<double>::quiet_NaN());
  for (const auto& [key, slots] : entries_) {
    for (uint32_t slot : slots) {
      if (!std::isnan(slot_keys_[slot])) return drop_slot_keys();  // a slot under two keys
      slot_keys_[slot] = key;
    }
  }
}

bool NumericIndex::slot_in_range_of_entries(uint32_t slot, double lower, bool include_lower,
                                            double upper, bool include_upper) const {
  const auto range = entries_range(lower, include_lower, upper, include_upper);
  // any_of stops at the first key in the range whose bitmap holds the slot.
  return std::ranges::any_of(range, [&](const auto& entry) { return entry.second.contains(slot); });
}

void NumericIndex::remove(uint32_t slot) {
  remove_slot_dropping_empty(entries_, slot);
  if (slot < slot_keys_.size()) slot_keys_[slot] = std::numeric_limits<double>::quiet_NaN();
}

Result<void> NumericIndex::serialize(ByteWriter& writer) const {
  auto written = writer.put_length("entries count", entries_.size());
  for (auto it = entries_.begin(); written && it != entries_.end(); ++it) {
    writer.put_f64(it->first);
    written = write_bitmap(writer, it->second, "bitmap length");
  }
  return written;
}

Result<NumericIndex> NumericIndex::deserialize(ByteReader& reader) {
  auto count = reader.read_limited_u32("entries count", MAX_ENTRIES);
  if (!count) return std::unexpected(count.error());
  NumericIndex index;
  for (uint32_t i = 0; i < *count; ++i) {
    auto key = reader.read_f64("numeric key");
    if (!key) return std::unexpected(key.error());
    auto bitmap = read_bitmap(reader, "bitmap length");
    if (!bitmap) return std::unexpected(bitmap.error());
    // A key read twice keeps only its last bitmap; -0.0 read after 0.0 likewise lands on the key
    // stored first.
    index.entries_[*key] = std::move(*bitmap);
  }
  index.rebuild_slot_keys();
  return index;
}

Roaring union_of_entries(NumericIndex::EntryRange entries) {
  std::vector<const Roaring*> bitmaps;
  for (const auto& entry : entries) bitmaps.push_back(&entry.second);
  if (bitmaps.empty()) return Roaring();
  return Roaring::fastunion(bitmaps.size(), bitmaps.data());
}

size_t count_of_entries(NumericIndex::EntryRange entries) {
  size_t count = 0;
  for (const auto& entry : entries) count += entry.second.cardinality();
  return count;
}

}  // namespace vesk
