/*
 * Writes and reads the records snapshot file. write_records_snapshot has write_snapshot_file emit
 * the magic, the version and the items in a fixed order through the put_ helpers and sync them to
 * a temporary file. It then renames that file over the target and removes the temporary if the
 * rename fails. load_records_snapshot reads the whole file, and parse_snapshot walks the items in
 * the same order. On the read side, a Result error means damaged data, while an empty optional
 * means the file is treated as no snapshot.
 */
#include "format/records_snapshot.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>

#include "common/json_text.h"
#include "common/str_cat.h"
#include "common/utf8.h"
#include "storage/byte_reader.h"
#include "storage/portable_bitmap.h"
#include "storage/buffered_writer.h"
#include "storage/file_io.h"
#include "storage/little_endian.h"
#include "storage/try_assign.h"

namespace vesk {

namespace {

// parse_snapshot compares the first four bytes against this; a mismatch means no snapshot.
constexpr char kMagic[4] = {'V', 'R', 'E', 'C'};
// A file carrying any other version reads as no snapshot.
constexpr uint32_t kVersion = 2;

// Oversized bitmaps are refused here because the reader would treat them as no snapshot. The
// length is written as a u32 ahead of the bytes.
Result<void> put_bitmap(BufferedWriter& out, const Roaring& bitmap, std::string_view name) {
  const std::vector<uint8_t> bytes = portable_bitmap_bytes(bitmap);
  if (bytes.size() > kMaxSnapshotItemBytes) {
    return Fail(ErrorCode::InvalidArgument,
                str_cat("The ", name, " bitmap of ", bytes.size(),
                        " bytes exceeds the records snapshot limit of ", kMaxSnapshotItemBytes));
  }
  out.put_u32(static_cast<uint32_t>(bytes.size()));
  out.put(bytes);
  return {};
}

// The count is written before the identifiers. Length and count problems are reported only after
// the traversal because the for_each_id callback cannot stop it or return an error. An error makes
// write_snapshot_file return before finish, so the temporary is never renamed over the snapshot.
Result<void> put_identifiers(BufferedWriter& out, const RecordsSource& records) {
  if (records.live_count() > kMaxStoredRecords) {
    return Fail(ErrorCode::InvalidArgument,
                str_cat("The records snapshot holds at most ", kMaxStoredRecords, " records, not ",
                        records.live_count()));
  }
  out.put_u32(static_cast<uint32_t>(records.live_count()));
  uint64_t written = 0;
  std::optional<size_t> too_long;
  records.for_each_id([&](std::string_view id, uint32_t slot) {
    // Only the length of the last over-long identifier is kept, for the message.
    if (id.size() > kMaxSnapshotIdLength) too_long = id.size();
    out.put_u32(static_cast<uint32_t>(id.size()));
    out.put_text(id);
    out.put_u32(slot);
    ++written;
  });
  if (too_long) {
    return Fail(ErrorCode::InvalidArgument,
                str_cat("An identifier of ", *too_long,
                        " bytes exceeds the records snapshot limit of ", kMaxSnapshotIdLength));
  }
  // The entries must match the count written up front, or the reader would misparse everything
  // after them.
  if (written != records.live_count()) {
    return Fail(ErrorCode::Internal, "Identifier count differs from live count");
  }
  return {};
}

// The first pass only counts, so the count can precede the entries. The second pass writes them,
// which relies on both passes visiting the same slots.
Result<void> put_metadata(BufferedWriter& out, const RecordsSource& records) {
  uint32_t count = 0;
  records.for_each_metadata([&](uint32_t, const JsonValue&) { ++count; });
  out.put_u32(count);
  std::optional<size_t> too_long;
  records.for_each_metadata([&](uint32_t slot, const JsonValue& metadata) {
    const std::string json = to_json_text(metadata);
    if (json.size() > kMaxSnapshotItemBytes) too_long = json.size();
    out.put_u32(slot);
    out.put_u32(static_cast<uint32_t>(json.size()));
    out.put_text(json);
  });
  if (too_long) {
    return Fail(ErrorCode::InvalidArgument,
                str_cat("Metadata of ", *too_long, " bytes exceeds the records snapshot limit of ",
                        kMaxSnapshotItemBytes));
  }
  return {};
}

// The sequence of puts defines the file layout that parse_snapshot reads back. finish flushes the
// buffer and sync makes the bytes durable before the caller renames the file.
Result<void> write_snapshot_file(const FileHandle& file, const RecordsSource& records,
                                 const Roaring& dirty, uint64_t epoch) {
  BufferedWriter out(file);
  out.put_text(std::string_view(kMagic, sizeof kMagic));
  out.put_u32(kVersion);
  if (auto put = put_identifiers(out, records); !put) return put;
  if (auto put = put_bitmap(out, records.deleted(), "deleted"); !put) return put;
  if (auto put = put_metadata(out, records); !put) return put;
  if (auto put = put_bitmap(out, dirty, "dirty"); !put) return put;
  out.put_u64(epoch);
  if (auto finished = out.finish(); !finished) return finished;
  return file.sync();
}

// Outcome of reading one item: a value, "no snapshot" (nullopt), or an error.
template <class T>
using Degradable = Result<std::optional<T>>;

// A length above the cap yields no snapshot before any bytes are read. Data ending early or a
// bitmap that fails to parse is an error.
Degradable<Roaring> read_bitmap_item(ByteReader& in, std::string_view name) {
  uint32_t length;
  VESK_TRY_ASSIGN(length, in.read_u32(name));
  if (length > kMaxSnapshotItemBytes) return std::optional<Roaring>();
  std::span<const uint8_t> bytes;
  VESK_TRY_ASSIGN(bytes, in.read_bytes(length, name));
  Roaring bitmap;
  VESK_TRY_ASSIGN(bitmap, parse_portable_bitmap(bytes));
  return std::optional<Roaring>(std::move(bitmap));
}

// The identifiers; nothing when a count or length is beyond the caps.
Result<bool> read_identifiers(ByteReader& in, SlimRecordsSnapshot& snapshot) {
  uint32_t count;
  VESK_TRY_ASSIGN(count, in.read_u32("id count"));
  // A count above the cap turns the file away before the loop, so a damaged count cannot drive it.
  if (count > kMaxStoredRecords) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length;
    VESK_TRY_ASSIGN(length, in.read_u32("id length"));
    if (length > kMaxSnapshotIdLength) return false;
    std::span<const uint8_t> id;
    VESK_TRY_ASSIGN(id, in.read_bytes(length, "identifier"));
    // Bad UTF-8 is treated as damage, an error, unlike the cap checks, which only degrade.
    if (!is_valid_utf8(id)) {
      return Fail(ErrorCode::Corruption, "Invalid UTF-8 in a records snapshot identifier");
    }
    uint32_t slot;
    VESK_TRY_ASSIGN(slot, in.read_u32("slot"));
    snapshot.id_to_slot.emplace_back(std::string(id.begin(), id.end()), slot);
  }
  return true;
}

// Returns false when a cap is exceeded. JSON that fails to parse is skipped and the reading
// continues.
Result<bool> read_metadata(ByteReader& in, SlimRecordsSnapshot& snapshot) {
  uint32_t count;
  VESK_TRY_ASSIGN(count, in.read_u32("metadata count"));
  if (count > kMaxStoredRecords) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t slot, length;
    VESK_TRY_ASSIGN(slot, in.read_u32("metadata slot"));
    VESK_TRY_ASSIGN(length, in.read_u32("JSON length"));
    if (length > kMaxSnapshotItemBytes) return false;
    std::span<const uint8_t> json;
    VESK_TRY_ASSIGN(json, in.read_bytes(length, "JSON"));
    auto parsed = parse_json_text({reinterpret_cast<const char*>(json.data()), json.size()});
    if (parsed) snapshot.metadata.emplace_back(slot, std::move(*parsed));
  }
  return true;
}

Degradable<SlimRecordsSnapshot> parse_snapshot(std::span<const uint8_t> bytes) {
  using Snapshot = std::optional<SlimRecordsSnapshot>;
  // Eight bytes is the minimum needed to hold the 4-byte magic and the u32 version.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return Snapshot();
  // Reading starts after the magic, whose bytes were already checked.
  ByteReader in(bytes.subspan(4));
  uint32_t version;
  VESK_TRY_ASSIGN(version, in.read_u32("version"));
  if (version != kVersion) return Snapshot();
  SlimRecordsSnapshot snapshot;
  bool within_caps;
  VESK_TRY_ASSIGN(within_caps, read_identifiers(in, snapshot));
  if (!within_caps) return Snapshot();
  std::optional<Roaring> deleted;
  VESK_TRY_ASSIGN(deleted, read_bitmap_item(in, "deleted bitmap"));
  if (!deleted) return Snapshot();
  for (uint32_t slot : *deleted) snapshot.deleted.push_back(slot);
  VESK_TRY_ASSIGN(within_caps, read_metadata(in, snapshot));
  if (!within_caps) return Snapshot();
  std::optional<Roaring> dirty;
  VESK_TRY_ASSIGN(dirty, read_bitmap_item(in, "dirty bitmap"));
  if (!dirty) return Snapshot();
  snapshot.dirty_since_flush = std::move(*dirty);
  // A file that ends before the epoch was written before the epoch existed: epoch 0.
  if (auto epoch = in.read_bytes(8, "epoch")) {
    // The epoch is read from the start of the 8 bytes obtained.
    snapshot.wal_truncation_epoch = load_le<uint64_t>(*epoch, 0);
  }
  return Snapshot(std::move(snapshot));
}

}  // namespace

// The temporary file sits beside the target, at the target path plus ".tmp".
Result<void> write_records_snapshot(const std::string& path, const RecordsSource& records,
                                    const Roaring& dirty, uint64_t epoch) {
  const std::string temporary = path + ".tmp";
  {
    auto file = FileHandle::open(temporary, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return std::unexpected(file.error());
    if (auto written = write_snapshot_file(*file, records, dirty, epoch); !written) {
      return written;
    }
  }
  if (auto renamed = rename_durably(temporary, path); !renamed) {
    // The result of removing the temporary is ignored; the rename error is the one returned.
    std::remove(temporary.c_str());
    return renamed;
  }
  return {};
}

Result<std::optional<SlimRecordsSnapshot>> load_records_snapshot(const std::string& path) {
  // A missing file means no snapshot rather than an error. A file that exists but cannot be read
  // is an error.
  if (!path_exists(path)) return std::optional<SlimRecordsSnapshot>();
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_snapshot(*bytes);
}

}  // namespace vesk
