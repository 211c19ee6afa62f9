// The JSON documents of a segment directory: the manifest ("manifest.json"), which names the
// frozen segments and carries the manager's configuration, and the record of a merge written
// but not yet installed ("pending_merge.meta").
//
// Both are written pretty-printed (two-space indentation, members in ascending key order, no
// trailing newline). Reading is lenient by design: a member that is absent or of another type
// takes its default, so that a manifest of an older or newer writer still loads; whether the
// loaded segments fit the records is decided by the store, not here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "vector/segments/merge_policy.h"
#include "vector/segments/segment_config.h"

namespace vesk {

struct SegmentManifest {
  SegmentConfig config;
  MergePolicy merge_policy;
  uint64_t generation = 0;
  uint64_t next_segment_id = 0;
  std::vector<uint64_t> segment_ids;  // frozen-list order
};

struct PendingMergeRecord {
  uint64_t merged_segment_id = UINT64_MAX;
  std::vector<uint64_t> source_ids;  // frozen-list order
  uint64_t total_vectors = 0;
};

std::string build_manifest(const SegmentManifest& manifest);
// The configuration (with ml and seed at their defaults, which the manifest does not store) and
// merge policy from a parsed manifest; defaults for whatever is missing.
SegmentConfig parse_config(const JsonValue& manifest);
MergePolicy parse_merge_policy(const JsonValue& manifest);
SegmentManifest parse_manifest(const JsonValue& manifest);

std::string build_merge_record(const PendingMergeRecord& record);
PendingMergeRecord parse_merge_record(const JsonValue& record);

}  // namespace vesk
