/*
 * Routes inserts into one mutable segment and keeps the full ones as an ordered list of shared,
 * read-only frozen segments that every search and count walks. When the mutable segment is full,
 * freeze_mutable swaps in a fresh one, appends the old one under the next segment id, and calls
 * settle_merges. settle_merges installs a finished background merge, waits for a running one once
 * the frozen list reaches the policy's limit, and then lets the merge policy pick a tail of the
 * list to merge next. The merge thread works on shared copies of its source segments, so the list
 * can change meanwhile; installing checks that the sources still stand together. Each change sets
 * changed_since_save_, and segment ids come from next_segment_id_, which only grows.
 */
#include "vector/segments/segment_manager.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/str_cat.h"
#include "vector/segments/segment_directory.h"

namespace vesk {

namespace {

// Slot lists carry exactly one entry per node; any other count fails as an Internal error, for
// example 3 slots for 4 nodes.
HNSWResult<void> check_slot_count(size_t slots, size_t nodes) {
  if (slots == nodes) return {};
  return std::unexpected(
      HNSWError::Internal{str_cat("slot list has ", slots, " entries for ", nodes, " nodes")});
}

}  // namespace

// Fails only when the configuration cannot produce an empty mutable segment.
HNSWResult<SegmentManager> SegmentManager::create(const SegmentConfig& config) {
  auto segment = config.new_mutable_segment();
  if (!segment) return std::unexpected(segment.error());
  return SegmentManager(config, std::move(*segment));
}

// The slot count is checked before the costly parallel build, so a mismatch fails without building
// anything.
HNSWResult<SegmentManager> SegmentManager::build_parallel_with_slots(
    const SegmentConfig& config, std::span<const std::span<const float>> vectors,
    std::vector<uint32_t> slots) {
  if (auto checked = check_slot_count(slots.size(), vectors.size()); !checked) {
    return std::unexpected(checked.error());
  }
  auto index = HNSWIndex::build_parallel_from_rows(config.dimensions, config.params,
                                                   config.distance_fn, config.quantization, vectors);
  if (!index) return std::unexpected(index.error());
  // The capacity never drops below kDefaultSegmentCapacity. With 10 rows the segment keeps room
  // for more inserts; with more rows than the default it starts out full, so the next insert
  // freezes it.
  const size_t capacity = std::max(vectors.size(), kDefaultSegmentCapacity);
  MutableSegment segment = MutableSegment::from_index(std::move(*index), std::move(slots), capacity);
  segment.renumber_for_locality();
  return SegmentManager(config, std::move(segment));
}

// Freezing first guarantees room for the insert below.
HNSWResult<uint32_t> SegmentManager::insert_with_slot(std::span<const float> vector,
                                                      uint32_t slot) {
  if (mutable_.is_full()) {
    if (auto frozen = freeze_mutable(); !frozen) return std::unexpected(frozen.error());
  }
  // Set before the insert, so a failed insert still counts as a change.
  changed_since_save_ = true;
  return mutable_.insert_with_slot(vector, slot);
}

HNSWResult<void> SegmentManager::insert_batch_with_slots(
    std::span<const std::span<const float>> vectors, std::span<const uint32_t> slots) {
  // Fills the mutable segment in runs that end where it is full. Example: capacity 1000, length
  // 900 and 250 vectors give a run of 100, a freeze, then a run of 150.
  for (size_t done = 0; done < vectors.size();) {
    if (mutable_.is_full()) {
      if (auto frozen = freeze_mutable(); !frozen) return frozen;
    }
    const size_t count =
        std::min(mutable_.capacity() - mutable_.len(), vectors.size() - done);
    changed_since_save_ = true;
    // Short runs go one vector at a time, longer ones in parallel. On failure, the vectors of
    // earlier runs stay inserted.
    if (count < kParallelInsertRun) {
      for (size_t i = done; i < done + count; ++i) {
        if (auto inserted = mutable_.insert_with_slot(vectors[i], slots[i]); !inserted) {
          return std::unexpected(inserted.error());
        }
      }
    } else if (auto inserted = mutable_.insert_parallel_with_slots(
                   vectors.subspan(done, count), slots.subspan(done, count));
               !inserted) {
      return inserted;
    }
    done += count;
  }
  return {};
}

// The fresh segment is created before the old one is swapped out, so a failure leaves mutable_
// untouched. An empty old segment is dropped without using an id.
HNSWResult<void> SegmentManager::freeze_mutable() {
  auto fresh = config_.new_mutable_segment();
  if (!fresh) return std::unexpected(fresh.error());
  MutableSegment old = std::exchange(mutable_, std::move(*fresh));
  if (!old.is_empty()) {
    old.set_id(next_segment_id_++);
    append_frozen(FrozenSegment::from_mutable(std::move(old)));
  }
  settle_merges();
  return {};
}

// The slots are written into the index's records before it becomes a read-only frozen segment.
HNSWResult<void> SegmentManager::add_frozen_from_index(HNSWIndex index,
                                                       std::span<const uint32_t> slots) {
  if (auto checked = check_slot_count(slots.size(), index.len()); !checked) return checked;
  write_record_slots(index, slots);
  append_frozen(FrozenSegment::from_parts(std::move(index), next_segment_id_++));
  settle_merges();
  return {};
}

void SegmentManager::append_frozen(FrozenSegment segment) {
  changed_since_save_ = true;
  frozen_.push_back(std::make_shared<const FrozenSegment>(std::move(segment)));
}

void SegmentManager::settle_merges() {
  apply_pending_merge_if_ready();
  // Segments frozen faster than merges finish would otherwise pile up behind the running merge,
  // and every search pays for each of them: at the limit the writer waits for the merge instead.
  if (pending_merge_ && frozen_.size() >= merge_policy_.frozen_limit()) drain_pending_merge();
  try_start_background_merge();
}

// A new merge is tried only right after one was installed.
void SegmentManager::poll_background_merge() {
  if (apply_pending_merge_if_ready()) try_start_background_merge();
}

HNSWResult<std::vector<Hit>> SegmentManager::search(std::span<const float> query, size_t k,
                                                    size_t ef) const {
  return search_segments(k, [&](const auto& segment) { return segment.search(query, k, ef); });
}

// Only one merge runs at a time. The policy sees each segment's live length and the total of
// dropped nodes, and it names the first segment of the tail to merge. The merged segment's id is
// reserved only when a merge actually starts.
void SegmentManager::try_start_background_merge() {
  if (pending_merge_) return;
  std::vector<size_t> lengths;
  lengths.reserve(frozen_.size());
  size_t dropped = 0;
  for (const auto& segment : frozen_) {
    lengths.push_back(segment->live_len());
    dropped += segment->dropped();
  }
  const std::optional<size_t> start = merge_policy_.merge_start(lengths, dropped);
  if (!start) return;
  std::vector<SharedFrozenSegment> sources(frozen_.begin() + static_cast<ptrdiff_t>(*start),
                                           frozen_.end());
  pending_merge_ = BackgroundMerge::start(std::move(sources), config_, next_segment_id_,
                                          pending_merge_dir_);
  if (pending_merge_) ++next_segment_id_;
}

bool SegmentManager::apply_pending_merge_if_ready() {
  if (!merge_finished()) return false;
  install_pending_merge();
  return true;
}

void SegmentManager::drain_pending_merge() {
  if (pending_merge_) install_pending_merge();
}

// Moving the merge out first leaves pending_merge_ empty however this ends. join blocks until the
// merge thread is done.
void SegmentManager::install_pending_merge() {
  const std::unique_ptr<BackgroundMerge> merge = std::move(pending_merge_);
  auto merged = merge->join();
  // A failed merge changes nothing; a later freeze may try again. The sources are checked to
  // still stand together in the list, so that installing can neither drop nor repeat a segment.
  const std::optional<size_t> at = merged ? merge->sources_at(frozen_) : std::nullopt;
  if (!at) return;
  const auto sources_begin = frozen_.begin() + static_cast<ptrdiff_t>(*at);
  // erase returns the position of the removed sources, so the merged segment takes their place and
  // the list order is kept. An empty result just removes the sources.
  const auto place = frozen_.erase(
      sources_begin, sources_begin + static_cast<ptrdiff_t>(merge->source_count()));
  const uint64_t merged_id = merged->id();
  if (!merged->is_empty()) {
    frozen_.insert(place, std::make_shared<const FrozenSegment>(std::move(*merged)));
  }
  changed_since_save_ = true;
  // The pending-merge record goes in every case. The merged id is counted among the owned files
  // only when its segment file was written into the directory that files_dir_ names.
  if (pending_merge_dir_) {
    std::error_code ignored;
    std::filesystem::remove(*pending_merge_dir_ / kPendingMergeFile, ignored);
    if (merge->wrote_segment_file() && files_dir_ == pending_merge_dir_) {
      own_file_ids_.insert(merged_id);
    }
  }
}

// Any running merge is waited for and installed first, so the segments renumbered below include
// its result.
void SegmentManager::renumber_slots(std::span<const uint32_t> new_slot_of) {
  drain_pending_merge();
  mutable_.renumber_slots(new_slot_of);
  std::vector<SharedFrozenSegment> kept;
  for (const SharedFrozenSegment& segment : frozen_) {
    bool holds_a_record = false;
    segment->for_each_slot([&](uint32_t slot) {
      holds_a_record |= renumbered_slot(slot, new_slot_of) != kDroppedSlot;
    });
    // A segment of dropped nodes only would guide searches to nothing.
    if (!holds_a_record) continue;
    // A segment that yields a renumbered copy is replaced by it under a new id. Otherwise the same
    // shared segment is kept.
    if (auto renumbered = segment->renumbered(new_slot_of, next_segment_id_)) {
      kept.push_back(std::make_shared<const FrozenSegment>(std::move(*renumbered)));
      ++next_segment_id_;
    } else {
      kept.push_back(segment);
    }
  }
  frozen_ = std::move(kept);
  changed_since_save_ = true;
}

// Dropped nodes of the mutable segment plus those of each frozen segment.
size_t SegmentManager::dropped_count() const {
  size_t dropped = mutable_.dropped();
  for (const auto& segment : frozen_) dropped += segment->dropped();
  return dropped;
}

// Node counts of the mutable segment plus those of each frozen segment.
size_t SegmentManager::len() const {
  size_t total = mutable_.len();
  for (const auto& segment : frozen_) total += segment->len();
  return total;
}

// Sums what each segment's node storage reports, whether it is in memory or mapped.
size_t SegmentManager::total_memory() const {
  size_t bytes = mutable_.index().storage().memory_usage();
  for (const auto& segment : frozen_) bytes += segment->index().storage().memory_usage();
  return bytes;
}

}  // namespace vesk
