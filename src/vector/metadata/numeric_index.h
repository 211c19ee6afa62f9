// NumericIndex: the slots of one number field, keyed by the value read as a 64-bit float.
//
// Keys are ordered by a total order in which -0.0 equals 0.0 (one key serves both and keeps the
// bit pattern stored first) and every NaN equals every other NaN and sorts above all numbers.
// Invariants: a slot is held by at most one key; no key maps to an empty bitmap - removal drops
// keys whose bitmap empties. Integers and floats of the same value share one key.
#pragma once

#include <cstdint>
#include <map>
#include <ranges>

#include <roaring/roaring.hh>

#include "common/error.h"
#include "vector/metadata/byte_reader.h"
#include "vector/metadata/byte_writer.h"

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
  void remove(uint32_t slot);

  const Entries& entries() const { return entries_; }

  Result<void> serialize(ByteWriter& writer) const;
  static Result<NumericIndex> deserialize(ByteReader& reader);

  friend bool operator==(const NumericIndex&, const NumericIndex&) = default;

 private:
  Entries entries_;
};

// The union of the bitmaps of `entries` (a copy the caller owns).
Roaring union_of_entries(NumericIndex::EntryRange entries);

}  // namespace vesk
