/*
 * Keeps the k best (slot, score) entries in a heap whose root is the weakest survivor. push fills
 * the heap up to k, then swaps out the root only for a strictly better entry. take_sorted moves
 * the survivors out and sorts them best first.
 */
#include "vector/sparse/top_k.h"

#include <algorithm>

#include "common/float_order.h"

namespace vesk {

namespace {

// Strict (score, slot) order in the float total order.
bool worse(const SlotScore& a, const SlotScore& b) {
  const int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  return ka != kb ? ka < kb : a.slot < b.slot;
}

// Heap comparator that puts the worst entry on top.
bool better(const SlotScore& a, const SlotScore& b) { return worse(b, a); }

}  // namespace

// Reserving min(k, expected) avoids allocating a huge buffer when k far exceeds the number of
// entries that will arrive.
TopK::TopK(size_t k, size_t expected) : k_(k) { heap_.reserve(std::min(k, expected)); }

void TopK::push(uint32_t slot, float score) {
  // With k == 0 nothing is kept, which also keeps the front() call below off an empty heap.
  if (k_ == 0) return;
  const SlotScore entry{slot, score};
  if (heap_.size() < k_) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), better);
    return;
  }
  // On equal scores the higher slot counts as better. With k = 1 holding (slot 3, 0.5), pushing
  // (slot 7, 0.5) replaces it, while pushing (slot 1, 0.5) is dropped.
  if (!worse(heap_.front(), entry)) return;
  // pop_heap moves the weakest entry to the back, the new entry overwrites it there, and push_heap
  // restores the heap order.
  std::pop_heap(heap_.begin(), heap_.end(), better);
  heap_.back() = entry;
  std::push_heap(heap_.begin(), heap_.end(), better);
}

std::vector<SlotScore> TopK::take_sorted() {
  std::vector<SlotScore> out = std::move(heap_);
  // A moved-from vector is valid but unspecified, so it is cleared to leave the TopK empty and
  // reusable.
  heap_.clear();
  std::sort(out.begin(), out.end(), [](const SlotScore& a, const SlotScore& b) {
    const int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
    return ka != kb ? ka > kb : a.slot < b.slot;
  });
  return out;
}

std::vector<SlotScore> top_k_from_scores(std::span<const SlotScore> scores, size_t k) {
  TopK top(k, scores.size());
  for (const SlotScore& s : scores) top.push(s.slot, s.score);
  return top.take_sorted();
}

}  // namespace vesk
