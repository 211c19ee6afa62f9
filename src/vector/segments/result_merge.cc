#include "vector/segments/result_merge.h"

#include <algorithm>

#include "vector/hnsw/candidate.h"

namespace vesk {

namespace {

bool nearer(const SegmentSearchResult& a, const SegmentSearchResult& b) {
  return distance_before(a.distance, b.distance);
}

}  // namespace

std::vector<SegmentSearchResult> merge_segment_results(
    std::vector<std::vector<SegmentSearchResult>> lists, size_t k) {
  // A store with only its mutable segment hands over one list that a segment search already
  // ordered: the stable sort would keep it as it is, so it is taken without copying or sorting.
  if (lists.size() == 1 && std::is_sorted(lists[0].begin(), lists[0].end(), nearer)) {
    std::vector<SegmentSearchResult> only = std::move(lists[0]);
    if (only.size() > k) only.resize(k);
    return only;
  }
  std::vector<SegmentSearchResult> merged;
  size_t total = 0;
  for (const auto& list : lists) total += list.size();
  merged.reserve(total);
  for (auto& list : lists) merged.insert(merged.end(), list.begin(), list.end());
  std::stable_sort(merged.begin(), merged.end(), nearer);
  if (merged.size() > k) merged.resize(k);
  return merged;
}

}  // namespace vesk
