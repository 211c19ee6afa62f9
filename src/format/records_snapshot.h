// The records snapshot (P + ".records"): identifiers, deleted slots, metadata and the slots
// changed since the last full flush, written by the light checkpoint so that the log can be
// truncated without rewriting the database file.
//
// Layout (little-endian u32 unless noted): "VREC", version 2, id count N and N entries (id length,
// UTF-8 id bytes, slot), deleted bitmap length and bytes (Roaring portable), metadata count M and
// M entries in ascending slot order (slot, JSON length, compact JSON text), dirty bitmap length
// and bytes, then the log's truncation epoch (u64) at the time of writing.
//
// Reading degrades to "no snapshot" (not an error) for a missing or foreign file: shorter than
// 8 bytes, wrong magic, another version, a count above 100,000,000, an identifier above 65,536
// bytes, a bitmap or JSON text above 16 MiB. Data ending inside an item, invalid UTF-8 in an
// identifier or an invalid bitmap is an error; metadata that does not parse is dropped; a file
// ending before the epoch reads epoch 0. The writer refuses records the reader would turn away,
// so that a written snapshot always reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "common/error.h"
#include "common/json_value.h"
#include "format/records_source.h"

namespace vesk {

inline constexpr uint32_t kMaxSnapshotIdLength = 65536;
inline constexpr uint32_t kMaxSnapshotItemBytes = 16777216;

struct SlimRecordsSnapshot {
  std::vector<std::pair<std::string, uint32_t>> id_to_slot;
  std::vector<uint32_t> deleted;
  std::vector<std::pair<uint32_t, JsonValue>> metadata;  // ascending slots
  Roaring dirty_since_flush;
  uint64_t wal_truncation_epoch = 0;
};

// Writes the snapshot to path + ".tmp", syncs it and renames it over `path`.
Result<void> write_records_snapshot(const std::string& path, const RecordsSource& records,
                                    const Roaring& dirty, uint64_t epoch);

Result<std::optional<SlimRecordsSnapshot>> load_records_snapshot(const std::string& path);

}  // namespace vesk
