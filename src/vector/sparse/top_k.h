// Selection of the k best (slot, score) pairs of a sparse search.
//
// The order is (score in the IEEE total order, then slot), both ascending, and the k largest
// survive: among entries tied at the cut-off score the higher slots are kept. The result is
// sorted by score descending; equal scores come out in ascending slot order, which callers must
// not rely on. Memory stays bounded by k however many entries are pushed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk {

struct SlotScore {
  uint32_t slot;
  float score;
};

// A bounded min-heap of the best entries pushed so far.
class TopK {
 public:
  // `expected` bounds the initial reservation (the number of entries that will be pushed).
  TopK(size_t k, size_t expected);
  void push(uint32_t slot, float score);
  // The survivors, best first; the heap is left empty.
  std::vector<SlotScore> take_sorted();

 private:
  size_t k_;
  std::vector<SlotScore> heap_;  // a min-heap under the (score, slot) order
};

std::vector<SlotScore> top_k_from_scores(std::span<const SlotScore> scores, size_t k);

}  // namespace vesk
