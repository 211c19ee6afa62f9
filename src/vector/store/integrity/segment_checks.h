// Checks of the segment directory of a persistent store against its records.
//
// Segment files carry no checksum: each is read by the segment reader, which checks its lengths
// and geometry, and every vector it holds is compared with the record's vector as the store
// opened it (from the vectors file when the store keeps one), which finds a changed byte in
// either copy. The records are then checked to be reachable: every live record that dense
// search covers is a node of some segment, or pending (written since the checkpoint that saved
// the segments, at a slot beyond those the database file knew).
//
// Only a directory of the generation the database file names is in use; another one (left by
// a checkpoint that did not complete) is reported and left out, as an open rebuilds the index.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/manifest.h"
#include "vector/segments/segment.h"
#include "vector/store/integrity/integrity_report.h"
#include "vector/store/vector_store.h"

namespace vesk {

// The segments of the directory at `dir` that the database file's `manifest` names, read from
// their files; nothing when the directory is absent, out of use or damaged (reported).
std::optional<std::vector<std::shared_ptr<const FrozenSegment>>> check_segment_files(
    const std::string& dir, const VeskManifest& manifest, IntegrityReport& report);

// Compares the segments' vectors with the records of `store` (opened from the same files) and
// checks that every live record is reachable. `checkpoint_slots` is the slot count the database
// file recorded; `vectors_path` names the vectors file the store's copy was opened from.
void check_segments_against_records(
    const std::vector<std::shared_ptr<const FrozenSegment>>& segments, const VectorStore& store,
    uint64_t checkpoint_slots, const std::string& vectors_path, IntegrityReport& report);

}  // namespace vesk
