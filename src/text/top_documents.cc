/*
 * Keeps the best k candidates in a heap whose front is the worst kept one, and take_sorted hands
 * them over best first.
 */
#include "text/top_documents.h"

#include <algorithm>

namespace vesk {

void TopDocuments::offer(const ScoredDocument& candidate) {
  if (k_ == 0) return;
  if (!full()) {
    heap_.push_back(candidate);
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
  } else if (ranks_before(candidate, heap_.front())) {
    // pop_heap moves the worst kept document to the back, where the better candidate overwrites
    // it.
    std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
    heap_.back() = candidate;
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
  }
}

std::vector<ScoredDocument> TopDocuments::take_sorted() {
  std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
  return std::move(heap_);
}

}  // namespace vesk
