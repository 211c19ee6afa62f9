/*
 * Runs the same search on each frozen segment, with the slot predicate when one is given, and
 * returns one list per segment in segment order, on the pool or on the calling thread.
 */
#include "vector/segments/frozen_search.h"

#include <tbb/parallel_for.h>

namespace vesk {

std::vector<std::vector<SegmentSearchResult>> search_frozen_segments(
    std::span<const SharedFrozenSegment> segments, std::span<const float> query, size_t k,
    size_t ef, const SlotPredicate* predicate, FrozenSearchMode mode) {
  std::vector<std::vector<SegmentSearchResult>> lists(segments.size());
  // Each call writes only its own element lists[i], so the parallel loop needs no locking.
  auto search_one = [&](size_t i) {
    lists[i] = predicate ? segments[i]->search_with_filter(query, k, ef, *predicate)
                         : segments[i]->search(query, k, ef);
  };
  if (mode == FrozenSearchMode::Parallel) {
    tbb::parallel_for(size_t{0}, segments.size(), search_one);
  } else {
    for (size_t i = 0; i < segments.size(); ++i) search_one(i);
  }
  return lists;
}

}  // namespace vesk
