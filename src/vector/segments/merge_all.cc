// SegmentManager::merge_all_frozen: gathering the whole index into one frozen segment on demand.
#include "vector/segments/background_merge.h"
#include "vector/segments/segment_manager.h"

namespace vesk {

HNSWResult<size_t> SegmentManager::merge_all_frozen() {
  // Freezing first brings the mutable segment's vectors into the merge; a failed freeze returns
  // before anything else changes.
  if (mutable_.len() > 0) {
    if (auto frozen = freeze_mutable(); !frozen) return std::unexpected(frozen.error());
  }
  drain_pending_merge();
  if (frozen_.size() < 2) return size_t{0};
  size_t vectors = 0;
  // Only live nodes are counted: segments of 10 and 5 nodes with 2 dropped report 13.
  for (const SharedFrozenSegment& segment : frozen_) vectors += segment->live_len();
  auto merged = merge_frozen_segments(frozen_, config_, next_segment_id_);
  if (!merged) return std::unexpected(merged.error());
  ++next_segment_id_;
  frozen_.clear();
  changed_since_save_ = true;
  // When every node was dropped the merged segment is empty and is not appended, leaving no frozen
  // segments.
  if (!merged->is_empty()) append_frozen(std::move(*merged));
  return vectors;
}

}  // namespace vesk
