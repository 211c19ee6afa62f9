#include "vector/metadata/numeric_index.h"

#include <cmath>
#include <vector>

#include "vector/metadata/portable_bitmap.h"
#include "vector/metadata/slot_bitmaps.h"

namespace vesk {

namespace {
constexpr uint32_t MAX_ENTRIES = 100'000'000;
}  // namespace

bool TotalDoubleLess::operator()(double a, double b) const {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

void NumericIndex::insert(double key, uint32_t slot) { entries_[key].add(slot); }

const Roaring* NumericIndex::get_eq(double key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

Roaring NumericIndex::get_range(double lower, double upper) const {
  return union_of_entries(entries_range(lower, true, upper, true));
}

NumericIndex::EntryRange NumericIndex::entries_range(double lower, bool include_lower, double upper,
                                                     bool include_upper) const {
  bool empty = std::isnan(lower) || std::isnan(upper) || lower > upper ||
               (lower == upper && !(include_lower && include_upper));
  if (empty) return {entries_.end(), entries_.end()};
  auto first = include_lower ? entries_.lower_bound(lower) : entries_.upper_bound(lower);
  auto last = include_upper ? entries_.upper_bound(upper) : entries_.lower_bound(upper);
  return {first, last};
}

void NumericIndex::remove(uint32_t slot) {
  remove_slot_dropping_empty(entries_, slot);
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
    index.entries_[*key] = std::move(*bitmap);
  }
  return index;
}

Roaring union_of_entries(NumericIndex::EntryRange entries) {
  std::vector<const Roaring*> bitmaps;
  for (const auto& entry : entries) bitmaps.push_back(&entry.second);
  if (bitmaps.empty()) return Roaring();
  return Roaring::fastunion(bitmaps.size(), bitmaps.data());
}

}  // namespace vesk
