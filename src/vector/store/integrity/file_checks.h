// Byte-level checks of the files of a persistent store, made from the files as they lie on disk
// (read-only descriptors; nothing is written, renamed or truncated).
//
// The database file: header, footer (magic and CRC), the footer's lengths against the file size,
// the manifest (bounds and CRC, then decoding) and every data segment inside the file. The log:
// every entry's length and payload CRC, and whether unreadable bytes hide whole entries (a torn
// final append from a crash is not damage: it was never acknowledged). The records snapshot: it
// decodes.
#pragma once

#include <optional>
#include <string>

#include "format/manifest.h"
#include "vector/store/integrity/integrity_report.h"

namespace vesk {

// The manifest of the database file at `path` when the file is sound enough to yield one.
std::optional<VeskManifest> check_database_file(const std::string& path, IntegrityReport& report);
void check_log(const std::string& wal_path, IntegrityReport& report);
void check_records_snapshot(const std::string& path, IntegrityReport& report);

}  // namespace vesk
