// The segment directory of a persistent store: "manifest.json" (segment_manifest.h), one
// "segment_{id}.bin" per frozen segment (segment_file.h) and, between the end of a background
// merge and its installation, "pending_merge.meta" beside the merged segment's file.
//
// SegmentManager::save, load_mmap and apply_pending_merge_from_disk (segment_manager.h) keep
// the directory; the merge thread adds its result with persist_merged_segment. Files are
// written under a ".tmp" name and renamed into place, so a crash leaves either the old or the
// new file, plus temporaries that the next save removes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "vector/hnsw/error.h"
#include "vector/segments/segment.h"

namespace vesk {

inline constexpr const char* kManifestFile = "manifest.json";
inline constexpr const char* kPendingMergeFile = "pending_merge.meta";

std::string segment_file_name(uint64_t id);

// Writes `merged` as its segment file in `dir`, then the record naming `sources` as the segments
// it replaces. Failures are not reported beyond the result: the merge is installed in memory
// either way and reaches disk with the next save. Whether the segment file was written.
bool persist_merged_segment(const std::filesystem::path& dir, const FrozenSegment& merged,
                            std::span<const SharedFrozenSegment> sources);

}  // namespace vesk
