// Merging frozen segments into one, on a thread of its own.
//
// merge_frozen_segments is the merge itself: it copies every node's f32 vector (the dequantized
// one for SQ8 storage) and record slot from the sources - segment by segment, node by node -
// builds one graph over them with the parallel builder and writes each slot into its node. The
// merged segment therefore holds exactly the store slots of its sources, each once, except the
// nodes of records that compaction dropped (kDroppedSlot), which are left out; a node whose
// vector cannot be read fails the merge instead of being dropped. When every node was dropped
// the merged segment is empty, and nothing is written for it: installing it only removes the
// sources.
//
// BackgroundMerge runs that on a dedicated operating-system thread (not a pool thread: the build
// itself fans out onto the pool) and keeps the result until its owner collects it. The thread
// only reads the sources, which are immutable and kept alive by the references it holds, so the
// owner may go on searching and freezing meanwhile. It communicates only through its result.
// With a result directory it also writes the merged segment's file and the merge record there
// (segment_directory.h) before it reports being finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "vector/hnsw/error.h"
#include "vector/segments/segment.h"
#include "vector/segments/segment_config.h"

namespace vesk {

// One frozen segment with id `merged_id` holding every node of `sources` not dropped (an empty
// graph when there is none).
HNSWResult<FrozenSegment> merge_frozen_segments(std::span<const SharedFrozenSegment> sources,
                                                const SegmentConfig& config, uint64_t merged_id);

class BackgroundMerge {
 public:
  // Starts merging `sources` into a segment with id `merged_id`. `result_dir` is where a
  // persistent store wants the finished segment written before it is installed. Null when the
  // operating system refuses a thread: the merge is then simply not run.
  static std::unique_ptr<BackgroundMerge> start(std::vector<SharedFrozenSegment> sources,
                                                const SegmentConfig& config, uint64_t merged_id,
                                                std::optional<std::filesystem::path> result_dir);

  // Waits for the thread: a merge is never abandoned while it still reads its sources.
  ~BackgroundMerge();
  BackgroundMerge(const BackgroundMerge&) = delete;
  BackgroundMerge& operator=(const BackgroundMerge&) = delete;

  // Number of frozen segments (a run of the list at the start) the result replaces.
  size_t source_count() const { return sources_.size(); }
  // Where `frozen` still holds this merge's sources as one run, in order; nothing otherwise.
  std::optional<size_t> sources_at(std::span<const SharedFrozenSegment> frozen) const;
  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  // Waits for the thread and hands over the merged segment, or the error that ended the merge
  // (an exception escaping the build counts as one).
  HNSWResult<FrozenSegment> join();
  // After join: whether the merged segment's file was written into the result directory.
  bool wrote_segment_file() const { return wrote_segment_file_; }

 private:
  BackgroundMerge(std::vector<SharedFrozenSegment> sources, const SegmentConfig& config,
                  uint64_t merged_id, std::optional<std::filesystem::path> result_dir)
      : sources_(std::move(sources)),
        config_(config),
        merged_id_(merged_id),
        result_dir_(std::move(result_dir)) {}

  void run();

  const std::vector<SharedFrozenSegment> sources_;
  const SegmentConfig config_;
  const uint64_t merged_id_;
  const std::optional<std::filesystem::path> result_dir_;
  std::optional<HNSWResult<FrozenSegment>> result_;  // written by the thread before `finished_`
  bool wrote_segment_file_ = false;                  // likewise
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace vesk
