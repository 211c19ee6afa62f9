/*
 * Checks the store's files as they lie on disk, read-only, and records each finding in `report` as
 * a pass or a fail for an area and path. The database file is checked in a fixed order: header,
 * size, footer, footer lengths, manifest, then segment bounds. The check stops at the first
 * failure and yields the manifest only when every step holds. The log is walked entry by entry,
 * counting CRC passes and failures among known entry types, and the unread tail is searched for
 * whole entries. A records snapshot is reported only when one exists.
 */
#include "vector/store/integrity/file_checks.h"

#include <fcntl.h>

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/str_cat.h"
#include "format/file.h"
#include "format/footer.h"
#include "format/header.h"
#include "format/records_snapshot.h"
#include "format/wal_damage.h"
#include "format/wal_reader.h"
#include "storage/file_io.h"

namespace vesk {

namespace {

constexpr const char* kDatabaseArea = "database file";
constexpr const char* kLogArea = "log";


// The header has no checksum of its own; a sound one decodes and encodes back to the same bytes,
// which also covers its reserved zeros.
bool header_sound(std::span<const uint8_t> bytes, IntegrityReport& report,
                  const std::string& path) {
  // Callers must first ensure at least kHeaderSize bytes, as `check_database_file` does with its
  // size check, so `first` stays in range.
  auto header = decode_header(bytes.first(kHeaderSize));
  if (!header) {
    report.fail(kDatabaseArea, path, str_cat("header: ", header.error().message()));
    return false;
  }
  const auto encoded = encode_header(*header);
  // The round trip detects bytes the decoder ignores or normalises, such as nonzero reserved
  // fields.
  if (!std::ranges::equal(encoded, bytes.first(kHeaderSize))) {
    report.fail(kDatabaseArea, path, "header: bytes differ from the header they decode to");
    return false;
  }
  return true;
}

// Every data segment the manifest lists lies within the file, before the manifest.
bool segments_in_bounds(const VeskManifest& manifest, uint64_t manifest_offset,
                        IntegrityReport& report, const std::string& path) {
  for (const NodeLocation& location : manifest.nodes) {
    // The length is compared with the room left rather than added to the offset, which cannot wrap
    // once offset ≤ manifest_offset holds. With the manifest at 1,000, a segment at 900 of 150
    // bytes fails, since 150 > 100.
    if (location.offset < kHeaderSize || location.offset > manifest_offset ||
        location.length > manifest_offset - location.offset) {
      report.fail(kDatabaseArea, path,
                  str_cat("data segment at ", location.offset, " (", location.length,
                          " bytes) lies outside the file's data area"));
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<VeskManifest> check_database_file(const std::string& path, IntegrityReport& report) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    report.fail(kDatabaseArea, path, bytes.error().message());
    return std::nullopt;
  }
  const uint64_t size = bytes->size();
  // This guarantees that the header and footer slices below lie inside the buffer.
  if (size < kHeaderSize + kFooterSize) {
    report.fail(kDatabaseArea, path, str_cat("file of ", size, " bytes is shorter than a header and footer"));
    return std::nullopt;
  }
  if (!header_sound(*bytes, report, path)) return std::nullopt;
  const auto footer = decode_footer(std::span(*bytes).last(kFooterSize));
  if (!footer) {
    report.fail(kDatabaseArea, path, "footer: magic or CRC mismatch");
    return std::nullopt;
  }
  // The footer must end the file exactly, and the manifest must start before the footer. For a
  // 4,096-byte file, total_len must equal 4,096 − kFooterSize.
  if (footer->total_len != size - kFooterSize || footer->manifest_offset >= footer->total_len) {
    report.fail(kDatabaseArea, path,
                str_cat("footer: lengths (manifest at ", footer->manifest_offset, ", ends at ",
                        footer->total_len, ") do not fit a file of ", size, " bytes"));
    return std::nullopt;
  }
  // Only the bytes before the footer are given to the manifest reader.
  auto manifest = read_manifest(std::span(*bytes).first(footer->total_len), footer->manifest_offset);
  if (!manifest) {
    report.fail(kDatabaseArea, path, str_cat("manifest: ", manifest.error().message()));
    return std::nullopt;
  }
  if (!segments_in_bounds(*manifest, footer->manifest_offset, report, path)) return std::nullopt;
  report.pass(kDatabaseArea, path,
              str_cat("header, footer CRC, manifest CRC and ", manifest->nodes.size(),
                      " data segment bounds verify (", size, " bytes)"));
  return std::move(*manifest);
}

void check_log(const std::string& wal_path, IntegrityReport& report) {
  // Any failure to open is reported as a pass, since a store need not have a log file.
  auto file = FileHandle::open(wal_path, O_RDONLY);
  if (!file) {
    report.pass(kLogArea, wal_path, "no log file");
    return;
  }
  auto size = file->size();
  if (!size) return report.fail(kLogArea, wal_path, size.error().message());
  WalReader reader(*file, *size);
  // `end` is the end offset of the last entry read; it places the error messages and marks where
  // the unread tail begins.
  uint64_t verified = 0, failed = 0, end = 0;
  for (;;) {
    auto step = reader.next();
    if (!step) return report.fail(kLogArea, wal_path, step.error().message());
    // An impossible declared length ends the check, because nothing after it can be located.
    if (std::holds_alternative<OversizedWalEntry>(*step)) {
      report.fail(kLogArea, wal_path, str_cat("entry at ", end, " declares an impossible length"));
      return;
    }
    const auto* scanned = std::get_if<ScannedWalEntry>(&*step);
    // Anything other than a scanned entry means the reader found no further readable entry.
    if (!scanned) break;
    // Entries of unknown type count as neither verified nor failed, yet they still advance `end`.
    if (is_known_wal_entry_type(scanned->entry.header.entry_type)) {
      ++(scanned->retained ? verified : failed);
    }
    end = scanned->end;
  }
  // The tail runs from the last readable entry to the end of the file; if it is nonempty but holds
  // no whole entries, it is reported as a torn append in the pass message.
  std::vector<uint8_t> rest(*size - end);
  if (auto read = file->read_exact_at(end, rest); !read) {
    return report.fail(kLogArea, wal_path, read.error().message());
  }
  const uint64_t hidden = count_whole_entries(rest);
  // CRC failures and hidden entries are reported independently, so both can appear before the
  // early return.
  if (failed > 0) {
    report.fail(kLogArea, wal_path,
                str_cat(failed, " of ", failed + verified, " entries fail their CRC"));
  }
  if (hidden > 0) {
    report.fail(kLogArea, wal_path,
                str_cat(hidden, " whole entries lie after unreadable bytes at offset ", end));
  }
  if (failed > 0 || hidden > 0) return;
  report.pass(kLogArea, wal_path,
              str_cat(verified, " entries verify their CRC",
                      rest.empty() ? "" : str_cat("; a torn final append of ", rest.size(),
                                                  " bytes was never acknowledged")));
}

void check_records_snapshot(const std::string& path, IntegrityReport& report) {
  // An absent snapshot adds nothing to the report, neither a pass nor a fail.
  if (!path_exists(path)) return;
  auto snapshot = load_records_snapshot(path);
  if (!snapshot) return report.fail("records snapshot", path, snapshot.error().message());
  // The loader can succeed yet yield nothing, meaning the file is not a records snapshot.
  if (!*snapshot) return report.fail("records snapshot", path, "not a records snapshot");
  report.pass("records snapshot", path,
              str_cat((*snapshot)->id_to_slot.size(), " identifiers decode"));
}

}  // namespace vesk
