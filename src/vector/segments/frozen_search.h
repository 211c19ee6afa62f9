// Searching the frozen segments of a manager, one after another or on the thread pool.
//
// Each segment is searched with the same k and ef (and predicate, when given) and contributes
// its own ascending list; the lists come back in the order of `segments`, so the outcome is the
// same in both modes. Few segments are searched on the calling thread, where the hand-off to the
// pool would cost more than it saves.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "vector/segments/segment.h"

namespace vesk {

enum class FrozenSearchMode { Sequential, Parallel };

// Frozen segment counts from which the pool is used.
constexpr size_t kParallelFrozenSearchThreshold = 4;

inline FrozenSearchMode frozen_search_mode(size_t segment_count) {
  return segment_count >= kParallelFrozenSearchThreshold ? FrozenSearchMode::Parallel
                                                         : FrozenSearchMode::Sequential;
}

// One result list per segment, in segment order. `predicate` may be null (no filter).
std::vector<std::vector<SegmentSearchResult>> search_frozen_segments(
    std::span<const SharedFrozenSegment> segments, std::span<const float> query, size_t k,
    size_t ef, const SlotPredicate* predicate, FrozenSearchMode mode);

}  // namespace vesk
