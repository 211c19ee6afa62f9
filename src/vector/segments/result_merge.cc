#include "vector/segments/result_merge.h"

#include <algorithm>

namespace vesk {

std::vector<Hit> merge_segment_results(std::vector<std::vector<Hit>> lists, size_t k) {
  // A store with only its mutable segment hands over one list that a segment search already
  // ordered: the stable sort would keep it as it is, so it is taken without copying or sorting.
  if (lists.size() == 1 && std::is_sorted(lists[0].begin(), lists[0].end(), nearer)) {
    std::vector<Hit> only = std::move(lists[0]);
    if (only.size() > k) only.resize(k);
    return only;
  }
  std::vector<Hit> merged;
  size_t total = 0;
  for (const auto& list : lists) total += list.size();
  merged.reserve(total);
  for (auto& list : lists) merged.insert(merged.end(), list.begin(), list.end());
  std::stable_sort(merged.begin(), merged.end(), nearer);
  if (merged.size() > k) merged.resize(k);
  return merged;
}

}  // namespace vesk
