// SegmentManager: the segments of one store, searched together and merged in the background.
//
// Inserts go to the mutable segment; when it is full it is frozen and appended to the frozen
// list. A search covers the mutable segment and every frozen segment and ranks their hits
// together (see result_merge.h). Frozen segments are merged into one larger segment on a
// background thread chosen by the MergePolicy; the merged segment takes the place of its sources
// at the front of the list when the manager next polls (each freeze and add_frozen_from_index,
// and poll_background_merge, which the owner calls on its writes) or drains (flush and optimise)
// the merge.
//
// Invariants:
//   - every store slot given to the manager is held by exactly one node of one segment, until a
//     compaction drops its record (renumber_slots: the node then stands for kDroppedSlot, see
//     segment.h); a merge replaces its sources by a segment holding exactly their slots not
//     dropped (by nothing when there are none), or changes nothing;
//   - at most one merge runs; it replaces a run of frozen segments (the policy's, from some
//     position to the end of the list), which stays together in the list while it runs (segments
//     frozen meanwhile are appended behind it), by the merged segment in the run's place;
//   - segment ids are unique: frozen and merged segments take next_segment_id in turn;
//   - while merging is enabled, adding a frozen segment never leaves the list at or above
//     MergePolicy::frozen_limit() with a merge running: the adding call waits for that merge
//     first, so the number of frozen segments stays bounded however fast segments arrive.
//
// Persistence (segment_directory.cc): save writes the frozen segments and a manifest into a
// segment directory, load_mmap maps them back. `generation` counts the saves, so that the owner
// can tell whether the directory belongs to the rest of its persisted state, and
// changed_since_save whether saving again would write anything new. Segment ids are
// unique only within one manager, so a file is trusted to hold the segment of its id only when
// this manager wrote it or read it from that same directory; any other file of that name is
// rewritten.
//
// Concurrency: the owner provides the locking - exclusive access for inserts, freezes, adding
// segments and installing a merge; shared access for searches and the read accessors. A running
// merge reads only the shared, immutable frozen segments it was given, so it never blocks a
// search or a write. Destroying the manager waits for a running merge.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "vector/hnsw/error.h"
#include "vector/hnsw/index/hnsw_index.h"
#include "vector/hit.h"
#include "vector/segments/background_merge.h"
#include "vector/segments/frozen_search.h"
#include "vector/segments/merge_policy.h"
#include "vector/segments/result_merge.h"
#include "vector/segments/segment.h"
#include "vector/segments/segment_config.h"

namespace vesk {

// The shortest run of a batch inserted into the mutable segment on the thread pool: shorter
// runs cost less one by one than copying the segment's lists for the parallel insertion.
inline constexpr size_t kParallelInsertRun = 1000;

class SegmentManager {
 public:
  // An empty manager with an empty mutable segment of `config` and the default merge policy.
  static HNSWResult<SegmentManager> create(const SegmentConfig& config);
  // A manager whose mutable segment is a graph built over `vectors` on the thread pool, node i
  // standing for slots[i]; its capacity is max(vectors.size(), default capacity). `slots` must
  // have one entry per vector.
  static HNSWResult<SegmentManager> build_parallel_with_slots(
      const SegmentConfig& config, std::span<const std::span<const float>> vectors,
      std::vector<uint32_t> slots);

  // A manager from the segment directory `dir`: the manifest's configuration, merge policy,
  // counters and frozen segments (mapped from their files), an empty mutable segment, and a
  // merge recorded in the directory completed when it still fits (apply_pending_merge_from_disk).
  // Any failure to read the manifest or a listed segment fails the whole load.
  static HNSWResult<SegmentManager> load_mmap(const std::filesystem::path& dir);

  SegmentManager(SegmentManager&&) noexcept = default;
  SegmentManager& operator=(SegmentManager&&) noexcept = default;

  // Freezes the mutable segment first when it is full; returns the new node's id.
  HNSWResult<uint32_t> insert_with_slot(std::span<const float> vector, uint32_t slot);
  // Inserts the vectors into the mutable segment, vector i standing for slots[i], freezing it
  // whenever it is full. A run of at least kParallelInsertRun vectors into one segment is
  // inserted on the thread pool (the links then depend on thread timing), a shorter one vector
  // by vector, as insert_with_slot does. The vectors must be valid for the graph.
  HNSWResult<void> insert_batch_with_slots(std::span<const std::span<const float>> vectors,
                                           std::span<const uint32_t> slots);
  // Moves a non-empty mutable segment to the end of the frozen list, installs a finished merge
  // (waiting for it at the frozen-segment limit) and starts a new one when the policy asks for it.
  HNSWResult<void> freeze_mutable();
  // Appends a graph built elsewhere as a frozen segment, node n standing for slots[n], then
  // handles merges as freeze_mutable does; `slots` must have one entry per node.
  HNSWResult<void> add_frozen_from_index(HNSWIndex index, std::span<const uint32_t> slots);

  // The k nearest hits over all segments, ascending by distance. Only the mutable segment's
  // errors are reported; frozen segments never fail.
  HNSWResult<std::vector<Hit>> search(std::span<const float> query, size_t k, size_t ef) const;
  // As search, keeping only hits whose store slot passes `passes` (bool(uint32_t slot), safe to
  // call from pool threads). `selectivity`, the share of all graph nodes that pass, is estimated
  // once by the caller and steers every segment's filtered search.
  template <class Passes>
  HNSWResult<std::vector<Hit>> search_with_filter(std::span<const float> query, size_t k,
                                                  size_t ef, const Passes& passes,
                                                  float selectivity) const {
    return search_segments(k, [&](const auto& segment) {
      return segment.search_with_filter(query, k, ef, passes, selectivity);
    });
  }

  // Gives every node its record's slot under a compaction's renumbering `new_slot_of` (the new
  // slot of each old slot, UINT32_MAX for a dropped record), after waiting for a running merge:
  // the graphs stay as they are, frozen segments whose slots change are copied into memory under
  // new ids (the next save writes them), those left without a node of a record are removed, and
  // nodes of dropped records guide searches until a merge leaves them out.
  void renumber_slots(std::span<const uint32_t> new_slot_of);
  // Nodes standing for records that compaction dropped.
  size_t dropped_count() const;
  // Calls fn(slot) with the store slot of every node not dropped, segment by segment.
  template <class Fn>
  void for_each_slot(Fn&& fn) const {
    mutable_.for_each_slot(fn);
    for (const auto& segment : frozen_) segment->for_each_slot(fn);
  }

  // Installs a finished merge without waiting; a running one is left alone. Whether one was
  // installed.
  bool apply_pending_merge_if_ready();
  // Installs a finished merge and, when one was installed, starts the next merge the policy asks
  // for. Cheap when nothing has finished, so that every write can call it.
  void poll_background_merge();
  // Waits for a running merge and installs it.
  void drain_pending_merge();
  // Freezes the mutable segment, waits for a running merge, then merges every frozen segment into
  // one (when there are at least two). Returns the vectors gathered (0 when nothing was merged); a
  // failed merge leaves the frozen segments as they were.
  HNSWResult<size_t> merge_all_frozen();
  bool merge_running() const { return pending_merge_ != nullptr; }
  // Whether a merge has finished and waits to be installed (which needs exclusive access).
  bool merge_finished() const { return pending_merge_ && pending_merge_->is_finished(); }
  // Freezes a non-empty mutable segment, counts one more generation, replaces the manifest of
  // the existing directory `dir`, writes every frozen segment whose file is missing or not known
  // to hold it, and removes temporaries and files of segments no longer listed.
  HNSWResult<void> save(const std::filesystem::path& dir);
  // Completes a merge recorded in `dir` when its sources are exactly the loaded segments; a
  // record that does not fit is deleted with its merged file. Never fails.
  void apply_pending_merge_from_disk(const std::filesystem::path& dir);
  uint64_t generation() const { return generation_; }
  // Whether the segments changed (a node inserted, a segment frozen, added or merged) since the
  // last save or the load, or the load found files that a save removes; always true for a
  // manager that was neither saved nor loaded.
  bool changed_since_save() const { return changed_since_save_; }
  // Makes the next save count on from `previous` (a generation already used for this
  // directory by an earlier manager) when this manager is behind it.
  void continue_generation(uint64_t previous) { generation_ = std::max(generation_, previous); }

  // Where a persistent store wants merged segments written before they are installed; none
  // keeps merges in memory.
  void set_pending_merge_dir(std::optional<std::filesystem::path> dir) {
    pending_merge_dir_ = std::move(dir);
  }

  size_t len() const;
  bool is_empty() const { return len() == 0; }
  size_t frozen_count() const { return frozen_.size(); }
  size_t mutable_len() const { return mutable_.len(); }
  // Bytes held by the storage of every segment.
  size_t total_memory() const;

  const SegmentConfig& config() const { return config_; }
  const MutableSegment& mutable_segment() const { return mutable_; }
  std::span<const SharedFrozenSegment> frozen_segments() const { return frozen_; }
  uint64_t next_segment_id() const { return next_segment_id_; }
  const MergePolicy& merge_policy() const { return merge_policy_; }
  void set_merge_policy(const MergePolicy& policy) { merge_policy_ = policy; }

 private:
  SegmentManager(const SegmentConfig& config, MutableSegment mutable_segment)
      : config_(config), mutable_(std::move(mutable_segment)) {}

  // The mutable segment's hits, then every frozen segment's, by `search_one` (called with either
  // segment type), ranked together and cut to k.
  template <class SearchOne>
  HNSWResult<std::vector<Hit>> search_segments(size_t k, const SearchOne& search_one) const {
    auto mutable_hits = search_one(mutable_);
    if (!mutable_hits) return std::unexpected(mutable_hits.error());
    auto lists = search_frozen_segments(frozen_, frozen_search_mode(frozen_.size()), search_one);
    lists.insert(lists.begin(), std::move(*mutable_hits));
    return merge_segment_results(std::move(lists), k);
  }
  void append_frozen(FrozenSegment segment);
  // After the frozen list grew: install a finished merge, wait for the running one at the
  // frozen-segment limit, and start a merge when the policy asks for one.
  void settle_merges();
  void try_start_background_merge();
  void install_pending_merge();
  // Starts trusting the files of `dir`: those of another directory, or of a directory this
  // manager did not write or read yet, are not known to hold this manager's segments.
  void adopt_directory(const std::filesystem::path& dir);
  bool holds_own_file(const std::filesystem::path& dir, uint64_t id) const;

  SegmentConfig config_;
  MutableSegment mutable_;
  std::vector<SharedFrozenSegment> frozen_;
  uint64_t next_segment_id_ = 0;
  MergePolicy merge_policy_;
  std::unique_ptr<BackgroundMerge> pending_merge_;
  std::optional<std::filesystem::path> pending_merge_dir_;
  uint64_t generation_ = 0;
  // The directory whose "segment_{id}.bin" files for `own_file_ids_` hold exactly those
  // segments of this manager (written by it or read from there by it).
  std::optional<std::filesystem::path> files_dir_;
  std::set<uint64_t> own_file_ids_;
  bool changed_since_save_ = true;
};

}  // namespace vesk
