/*
 * Decides from frozen segment lengths whether a merge is due and where its run starts: merge_start
 * walks back from the newest segment to pick a tiered run, then asks should_merge whether that run
 * alone qualifies.
 */
#include "vector/segments/merge_policy.h"

#include <algorithm>
#include <numeric>

namespace vesk {

bool MergePolicy::should_merge(std::span<const size_t> segment_lengths,
                               size_t dropped_nodes) const {
  const size_t count = segment_lengths.size();
  if (!enabled || count == 0) return false;
  const size_t total = std::accumulate(segment_lengths.begin(), segment_lengths.end(), size_t{0});
  // The dropped_nodes > 0 test keeps segments of total zero with no dropped nodes from forcing a
  // merge.
  if (dropped_nodes > 0 && dropped_nodes >= total) return true;
  if (count >= max_segments) return true;
  // Apart from the two rules above, fewer than two segments never merge, whatever min_segments is.
  if (count < std::max(min_segments, size_t{2})) return false;
  if (total >= min_vectors) return true;
  const auto [smallest, largest] =
      std::minmax_element(segment_lengths.begin(), segment_lengths.end());
  const float ratio =
      static_cast<float>(*largest) / static_cast<float>(std::max(*smallest, size_t{1}));
  return ratio > size_ratio_threshold;
}

std::optional<size_t> MergePolicy::merge_start(std::span<const size_t> segment_lengths,
                                               size_t dropped_nodes) const {
  const size_t total = std::accumulate(segment_lengths.begin(), segment_lengths.end(), size_t{0});
  if (!enabled || segment_lengths.empty()) return std::nullopt;
  if (dropped_nodes > 0 && dropped_nodes >= total) return size_t{0};
  size_t start = 0;
  if (total >= min_vectors) {
    start = segment_lengths.size() - 1;
    size_t behind = segment_lengths[start];
    // With threshold 4 and lengths 900, 100, 50, 60: 50 ≤ 240 joins, 100 ≤ 440 joins, 900 > 840
    // stops, so start is 1.
    while (start > 0 && static_cast<float>(segment_lengths[start - 1]) <=
                            size_ratio_threshold * static_cast<float>(behind)) {
      behind += segment_lengths[--start];
    }
  }
  // Called without dropped_nodes; in the example above the run of 210 vectors, three segments and
  // ratio 2 gives no merge.
  if (!should_merge(segment_lengths.subspan(start))) return std::nullopt;
  return start;
}

}  // namespace vesk
