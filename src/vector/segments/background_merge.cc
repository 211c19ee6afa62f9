/*
 * Merges frozen segments off the calling thread. The live nodes of every source are gathered with
 * their record slots and rebuilt into one HNSW index. The index is wrapped as a new frozen segment
 * and, when a directory is given, written to disk. start launches the worker, and run stores its
 * outcome in result_ before setting finished_. join waits for the thread and then hands over the
 * result; the destructor also joins, so the object outlives its thread.
 */
#include "vector/segments/background_merge.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "vector/segments/segment_directory.h"

namespace vesk {

namespace {

struct CollectedNodes {
  std::vector<std::vector<float>> vectors;
  std::vector<uint32_t> slots;
};

// Collects dequantized copies in source order and skips dropped nodes. vectors and slots are kept
// parallel so that write_record_slots can pair them by position.
HNSWResult<CollectedNodes> collect_from_segments(std::span<const SharedFrozenSegment> sources) {
  size_t total = 0;
  for (const auto& segment : sources) total += segment->live_len();
  CollectedNodes nodes;
  nodes.vectors.reserve(total);
  nodes.slots.reserve(total);
  for (const auto& segment : sources) {
    const NodeStorage& storage = segment->index().storage();
    for (uint32_t n = 0; n < storage.len(); ++n) {
      if (storage.slot(n) == kDroppedSlot) continue;
      auto vector = storage.get_dequantized(n);
      // A live node with no vector aborts the whole merge and reports that node's index within its
      // own segment.
      if (!vector) return std::unexpected(HNSWError::VectorNotFound{n});
      nodes.vectors.push_back(std::move(*vector));
      nodes.slots.push_back(storage.slot(n));
    }
  }
  return nodes;
}

}  // namespace

HNSWResult<FrozenSegment> merge_frozen_segments(std::span<const SharedFrozenSegment> sources,
                                                const SegmentConfig& config, uint64_t merged_id) {
  auto nodes = collect_from_segments(sources);
  if (!nodes) return std::unexpected(nodes.error());
  // With no live nodes, an empty index is created rather than built; run then writes no file for
  // it.
  if (nodes->vectors.empty()) {
    auto empty = HNSWIndex::create(config.dimensions, config.params, config.distance_fn,
                                   config.quantization);
    if (!empty) return std::unexpected(empty.error());
    return FrozenSegment::from_parts(std::move(*empty), merged_id);
  }
  auto index = HNSWIndex::build_parallel(config.dimensions, config.params, config.distance_fn,
                                         config.quantization, nodes->vectors);
  if (!index) return std::unexpected(index.error());
  write_record_slots(*index, nodes->slots);
  return FrozenSegment::from_parts(std::move(*index), merged_id);
}

std::unique_ptr<BackgroundMerge> BackgroundMerge::start(
    std::vector<SharedFrozenSegment> sources, const SegmentConfig& config, uint64_t merged_id,
    std::optional<std::filesystem::path> result_dir) {
  std::unique_ptr<BackgroundMerge> merge(
      new BackgroundMerge(std::move(sources), config, merged_id, std::move(result_dir)));
  try {
    // The thread gets a raw pointer, which stays valid because the destructor joins before the
    // object dies. If thread creation throws, the unique_ptr frees the object and there is no
    // thread to join.
    merge->thread_ = std::thread([raw = merge.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return merge;
}

BackgroundMerge::~BackgroundMerge() {
  if (thread_.joinable()) thread_.join();
}

void BackgroundMerge::run() {
  // Every exception is turned into an Internal error stored in result_, so join finds a value.
  try {
    result_.emplace(merge_frozen_segments(sources_, config_, merged_id_));
    if (result_dir_ && *result_ && !(*result_)->is_empty()) {
      wrote_segment_file_ = persist_merged_segment(*result_dir_, **result_, sources_);
    }
  } catch (const std::exception& e) {
    result_.emplace(std::unexpected(HNSWError::Internal{e.what()}));
  } catch (...) {
    result_.emplace(std::unexpected(HNSWError::Internal{"merge thread ended abnormally"}));
  }
  // Release ordering: a reader that loads true with acquire ordering also sees result_ and
  // wrote_segment_file_.
  finished_.store(true, std::memory_order_release);
}

std::optional<size_t> BackgroundMerge::sources_at(
    std::span<const SharedFrozenSegment> frozen) const {
  // Looks for sources_ as one contiguous run within frozen, compared element by element, and
  // returns where the run starts. A zero-length run counts as not found.
  const auto run = std::ranges::search(frozen, sources_);
  if (sources_.empty() || run.empty()) return std::nullopt;
  return static_cast<size_t>(run.begin() - frozen.begin());
}

HNSWResult<FrozenSegment> BackgroundMerge::join() {
  // Joining before reading result_ orders the read after everything run wrote.
  if (thread_.joinable()) thread_.join();
  return std::move(*result_);
}

}  // namespace vesk
