// NumericIndex: the slots of one number field, keyed by the value read as a 64-bit float.
//
// Keys are ordered by a total order in which -0.0 equals 0.0 (one key serves both and keeps the
// bit pattern stored first) and every NaN equals every other NaN and sorts above all numbers.
// Invariants: a slot is held by at most one key; no key maps to an empty bitmap - removal drops
// keys whose bitmap empties. Integers and floats of the same value share one key.
//
// Beside the bitmaps the index keeps each slot's key in a column indexed by slot (NaN where the
// slot holds no key), derived from the entries and never stored: a range test on one slot reads
// it instead of listing the range's slots. A NaN key is in no range, so the column's NaN for
// "no key" answers every range test as the entries would. The column spans the highest slot ever
// inserted, as dense as the store's slots; an index read from bytes whose slots are far sparser
// than its entries, or that holds a slot under two keys, keeps none and answers range tests from
// the entries.
#pragma once

#include <cstdint>
#include <map>
#include <ranges>
#include <vector>

#include <roaring/roaring.hh>

#include "common/error.h"
#include "storage/byte_reader.h"
#include "storage/byte_writer.h"

namespace vesk {

// Strict weak order on doubles: numbers by value (-0.0 == 0.0), then all NaNs, equal.
struct TotalDoubleLess {
  bool operator()(double a, double b) const;
};

class NumericIndex {
 public:
  using Entries = std::map<double, Roaring, TotalDoubleLess>;
  using EntryRange = std::ranges::subrange<Entries::const_iterator>;

  void insert(double key, uint32_t slot);
  // The key's slots, or nullptr when no slot holds the key.
  const Roaring* get_eq(double key) const;
  // Union over the keys in the closed range [lower, upper]; empty when lower > upper or a
  // bound is NaN.
  Roaring get_range(double lower, double upper) const;
  // The entries whose keys lie between the bounds, each bound inclusive or exclusive, in
  // ascending key order; empty when the range is empty or a bound is NaN. Infinite bounds
  // leave that side open over the finite keys.
  EntryRange entries_range(double lower, bool include_lower, double upper, bool include_upper) const;
  // Whether `slot` holds a key between the bounds: membership in the union of entries_range with
  // the same arguments, without building it.
  // Inline: a filtered graph search asks it for every node it reaches.
  bool slot_in_range(uint32_t slot, double lower, bool include_lower, double upper,
                     bool include_upper) const {
    if (!keys_by_slot_) {
      return slot_in_range_of_entries(slot, lower, include_lower, upper, include_upper);
    }
    if (slot >= slot_keys_.size()) return false;
    // Every comparison with NaN, as key or bound, is false; -0.0 compares equal to 0.0.
    const double key = slot_keys_[slot];
    const bool above = include_lower ? key >= lower : key > lower;
    const bool below = include_upper ? key <= upper : key < upper;
    return above && below;
  }
  void remove(uint32_t slot);

  const Entries& entries() const { return entries_; }

  Result<void> serialize(ByteWriter& writer) const;
  static Result<NumericIndex> deserialize(ByteReader& reader);

  // The column is derived from the entries, so they alone decide equality.
  friend bool operator==(const NumericIndex& a, const NumericIndex& b) {
    return a.entries_ == b.entries_;
  }

 private:
  void set_slot_key(uint32_t slot, double key);
  void rebuild_slot_keys();
  bool slot_in_range_of_entries(uint32_t slot, double lower, bool include_lower, double upper,
                                bool include_upper) const;
  void drop_slot_keys();

  Entries entries_;
  std::vector<double> slot_keys_;  // by slot; NaN: no key
  bool keys_by_slot_ = true;       // slot_keys_ is kept and answers range tests
};

// The union of the bitmaps of `entries` (a copy the caller owns).
Roaring union_of_entries(NumericIndex::EntryRange entries);
// The number of slots in the bitmaps of `entries` (each slot is under one key).
size_t count_of_entries(NumericIndex::EntryRange entries);

}  // namespace vesk
