// IndexedRange: a numeric range condition answered by a field's NumericIndex without listing the
// matching slots: their number, and a test of one slot. A filtered search asks the count to plan
// and the test once per visited node, where building the union of one bitmap per key in the range
// would cost more than the search itself on a wide range.
//
// Refers to the index it was made from: valid while that index is not written, which the store's
// read access guarantees for the duration of a search.
#pragma once

#include <cstddef>
#include <cstdint>

#include <roaring/roaring.hh>

#include "vector/metadata/numeric_index.h"

namespace vesk {

struct RangeBounds {
  double lower;
  bool include_lower;
  double upper;
  bool include_upper;
};

class IndexedRange {
 public:
  IndexedRange(const NumericIndex& numbers, RangeBounds bounds)
      : numbers_(&numbers), bounds_(bounds), count_(count_of_entries(entries())) {}

  // The slots holding a key in the range (one that read bytes put under two keys counts twice:
  // the count plans a search, and a search short of it falls back to the exact scan).
  size_t count() const { return count_; }
  bool contains(uint32_t slot) const {
    return numbers_->slot_in_range(slot, bounds_.lower, bounds_.include_lower, bounds_.upper,
                                   bounds_.include_upper);
  }
  // The matching slots, listed.
  Roaring slots() const { return union_of_entries(entries()); }

 private:
  NumericIndex::EntryRange entries() const {
    return numbers_->entries_range(bounds_.lower, bounds_.include_lower, bounds_.upper,
                                   bounds_.include_upper);
  }

  const NumericIndex* numbers_;
  RangeBounds bounds_;
  size_t count_;
};

}  // namespace vesk
