// MergePolicy: when a segment manager merges its frozen segments in the background.
//
// The decision looks only at the lengths of the frozen segments (their nodes not dropped by
// compaction), in list order, and at how many dropped nodes they hold; whether a merge is
// already running is the manager's concern. A merge takes the segments from some position to the
// end of the list. Once the segments hold min_vectors in all, that run is tiered: walking back
// from the newest segment, an older one joins only while it is at most size_ratio_threshold
// times the total of those after it, so that small new segments are merged among themselves and
// a large segment is rebuilt only when enough has gathered behind it (a merge costs the time of
// building all its sources). Dropped nodes only guide searches, so once they are as many as the
// others every segment is merged to leave them out, even a single one. Many small segments are merged once their total
// reaches `min_vectors` or once they number `max_segments`; below `min_vectors` segments of very
// different sizes are merged early so that a large segment does not sit beside tiny ones.
// Segments that arrive while a merge runs pile up behind it; at frozen_limit() the segment
// manager waits for the merge, which bounds how many frozen segments a search ever covers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>

namespace vesk {

struct MergePolicy {
  bool enabled = true;
  size_t min_segments = 2;           // fewest frozen segments for a merge
  size_t max_segments = 8;           // this many frozen segments force a merge
  size_t min_vectors = 1000;         // total size from which any two or more are merged
  float size_ratio_threshold = 4.0f; // below min_vectors: merge when largest / smallest exceeds it

  // Whether frozen segments of these lengths, holding `dropped_nodes` more, should be merged now.
  bool should_merge(std::span<const size_t> segment_lengths, size_t dropped_nodes = 0) const;
  // The position of the first frozen segment a merge should take now (it takes every segment
  // from there to the end of the list), or nothing when no merge is due.
  std::optional<size_t> merge_start(std::span<const size_t> segment_lengths,
                                    size_t dropped_nodes) const;
  // Frozen segments at which a writer waits for the running merge rather than add more: twice
  // the count that forces a merge, so waiting is rare while merges keep pace.
  size_t frozen_limit() const { return 2 * std::max(max_segments, size_t{1}); }
};

}  // namespace vesk
