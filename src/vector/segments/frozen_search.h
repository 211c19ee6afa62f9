// Searching the frozen segments of a manager, one after another or on the thread pool.
//
// Each segment is searched by the same call (same query, k, ef and, when filtered, the same slot
// test) and contributes its own ascending list; the lists come back in the order of `segments`,
// so the outcome is the same in both modes. Few segments are searched on the calling thread,
// where the hand-off to the pool would cost more than it saves.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>

#include "vector/hit.h"
#include "vector/segments/segment.h"

namespace vesk {

enum class FrozenSearchMode { Sequential, Parallel };

// Frozen segment counts from which the pool is used.
constexpr size_t kParallelFrozenSearchThreshold = 4;

inline FrozenSearchMode frozen_search_mode(size_t segment_count) {
  return segment_count >= kParallelFrozenSearchThreshold ? FrozenSearchMode::Parallel
                                                         : FrozenSearchMode::Sequential;
}

// One result list per segment, in segment order: `search_one(const FrozenSegment&)` gives a
// segment's std::vector<Hit>. On the pool it runs on several threads at once.
template <class SearchOne>
std::vector<std::vector<Hit>> search_frozen_segments(std::span<const SharedFrozenSegment> segments,
                                                     FrozenSearchMode mode,
                                                     const SearchOne& search_one) {
  std::vector<std::vector<Hit>> lists(segments.size());
  auto search_at = [&](size_t i) { lists[i] = search_one(*segments[i]); };
  if (mode == FrozenSearchMode::Parallel) {
    tbb::parallel_for(size_t{0}, segments.size(), search_at);
  } else {
    for (size_t i = 0; i < segments.size(); ++i) search_at(i);
  }
  return lists;
}

}  // namespace vesk
