/*
 * Merges per-segment result lists into one list holding the nearest k hits overall.
 */
#include "vector/hnsw/segment_manager/result_merge.h"

#include <algorithm>

#include "vector/hnsw/candidate.h"

namespace vesk {

std::vector<SegmentSearchResult> merge_segment_results(
    std::vector<std::vector<SegmentSearchResult>> lists, size_t k) {
  std::vector<SegmentSearchResult> merged;
  size_t total = 0;
  for (const auto& list : lists) total += list.size();
  merged.reserve(total);
  for (auto& list : lists) merged.insert(merged.end(), list.begin(), list.end());
  // A stable sort keeps hits of equal distance in list order, earlier lists first. Hits are not
  // deduplicated, and k = 0 yields an empty list.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const SegmentSearchResult& a, const SegmentSearchResult& b) {
                     return distance_before(a.distance, b.distance);
                   });
  if (merged.size() > k) merged.resize(k);
  return merged;
}

}  // namespace vesk
