// The manifest of an inverted index directory: which segment files make up the last commit, and
// the deleted documents of each. A commit writes its new segment file first, then replaces the
// manifest (written beside it, synced, renamed over it), so the manifest only ever names whole
// segment files; files it does not name are leftovers of an interrupted commit or of a merge.
//
// Layout (little-endian): magic "VTXM", version (u32), the next segment number (u64), the
// segment count (u32), then per segment its number (u64), its document count (u32) and its
// deleted bitmap ((count + 7) / 8 bytes); last a CRC-32 of everything before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "text/deleted_documents.h"

namespace vesk {

inline constexpr const char* kManifestFile = "segments.vtm";

struct ManifestSegment {
  uint64_t number = 0;
  uint32_t doc_count = 0;
  DeletedDocuments deleted;
};

struct SegmentManifest {
  uint64_t next_number = 1;
  std::vector<ManifestSegment> segments;
};

// The file name of segment `number` ("segment-<number>.vts").
std::string text_segment_file_name(uint64_t number);

// Writes `bytes` to `path` durably: to path + ".tmp", synced, then renamed over `path`.
Result<void> write_file_durably(const std::string& path, const std::vector<uint8_t>& bytes);

Result<void> write_manifest(const std::string& directory, const SegmentManifest& manifest);
// The manifest of `directory`; an empty one when the directory has none.
Result<SegmentManifest> read_manifest(const std::string& directory);

}  // namespace vesk
