#include "format/wal.h"

#include <fcntl.h>

#include "common/str_cat.h"
#include "storage/little_endian.h"
#include "format/wal_reader.h"

namespace vesk {

namespace {

constexpr size_t kLegacyMetaSize = 24;

// The meta file's bytes when it holds a record (24 or 32 bytes), else nothing.
std::optional<std::vector<uint8_t>> read_meta(const FileHandle& meta) {
  auto size = meta.size();
  if (!size || (*size != kLegacyMetaSize && *size != Wal::kMetaSize)) return std::nullopt;
  std::vector<uint8_t> bytes(*size);
  if (!meta.read_exact_at(0, bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::string meta_path(const std::string& wal_path) { return wal_path + ".meta"; }

Result<Wal> Wal::open(const std::string& path) {
  auto file = FileHandle::open(path, O_RDWR | O_CREAT);
  if (!file) return std::unexpected(file.error());
  // Without a usable meta file the log still works; truncation then recreates it.
  std::optional<FileHandle> meta_file;
  if (auto meta = FileHandle::open(meta_path(path), O_RDWR | O_CREAT)) meta_file = std::move(*meta);
  std::optional<std::vector<uint8_t>> meta;
  if (meta_file) meta = read_meta(*meta_file);
  Wal wal(path, std::move(*file), std::move(meta_file));
  if (auto recovered = wal.recover(std::move(meta)); !recovered) {
    return std::unexpected(recovered.error());
  }
  return wal;
}

Result<void> Wal::recover(std::optional<std::vector<uint8_t>> meta) {
  auto size = file_.size();
  if (!size) return std::unexpected(size.error());
  WalReader reader(file_, *size);
  uint64_t retained = 0;
  uint64_t largest_timestamp = 0;
  std::optional<uint8_t> unknown_type;  // first unknown type before a retained entry
  std::optional<uint8_t> pending_unknown;
  // What replay would apply: the entries after the last retained Checkpoint entry.
  uint64_t replayed_from = 0;
  uint64_t retained_for_replay = 0;
  uint64_t failed_checksums = 0;
  for (;;) {
    auto step = reader.next();
    if (!step) return std::unexpected(step.error());
    auto* scanned = std::get_if<ScannedWalEntry>(&*step);
    if (!scanned) break;
    const WalEntryHeader& header = scanned->entry.header;
    const bool known = is_known_wal_entry_type(header.entry_type);
    if (!known && !pending_unknown) pending_unknown = header.entry_type;
    if (!scanned->retained) {
      // Replay skips it: a payload of a known type that fails its checksum or reads as another
      // type (a damaged type byte), or a sound payload of a type this build does not know.
      if (known || scanned->verifies) ++failed_checksums;
      continue;
    }
    ++retained;
    largest_timestamp = std::max(largest_timestamp, header.timestamp);
    end_ = scanned->end;
    if (pending_unknown && !unknown_type) unknown_type = pending_unknown;
    if (header.type() == WalEntryType::Checkpoint) {
      replayed_from = end_;
      retained_for_replay = failed_checksums = 0;
    } else {
      ++retained_for_replay;
    }
  }
  auto damage = assess_damage(*size, replayed_from, retained_for_replay, failed_checksums);
  if (!damage) return std::unexpected(damage.error());
  damage_ = *damage;
  if (*size > end_) {
    if (auto cut = file_.set_length(end_); !cut) return cut;
    if (auto synced = file_.sync(); !synced) return synced;
  }
  if (end_ == 0) return {};
  if (meta) {
    next_timestamp_ = load_le<uint64_t>(*meta, 8) + 1;
    entry_count_ = load_le<uint64_t>(*meta, 16);
    truncation_epoch_ = meta->size() == kMetaSize ? load_le<uint64_t>(*meta, 24) : 0;
    return {};
  }
  damage_.meta_ignored = true;
  if (unknown_type) {
    return Fail(ErrorCode::Corruption, str_cat("Unknown WAL entry type: ", *unknown_type));
  }
  next_timestamp_ = largest_timestamp + 1;
  entry_count_ = retained;
  return {};
}

Result<WalDamage> Wal::assess_damage(uint64_t size, uint64_t replayed_from,
                                     uint64_t retained_for_replay,
                                     uint64_t failed_checksums) const {
  WalDamage damage;
  // Whole entries hidden in the given range: only read when the scan saw something wrong, so a
  // sound log costs nothing more.
  auto whole_entries = [&](uint64_t from, uint64_t to) -> Result<uint64_t> {
    std::vector<uint8_t> bytes(to - from);
    if (auto read = file_.read_exact_at(from, bytes); !read) return std::unexpected(read.error());
    return count_whole_entries(bytes);
  };
  if (failed_checksums > 0) {
    // A damaged length that still fits the file makes the reader step over the entries its
    // payload seems to cover.
    auto whole = whole_entries(replayed_from, end_);
    if (!whole) return std::unexpected(whole.error());
    damage.skipped_entries =
        failed_checksums + (*whole > retained_for_replay ? *whole - retained_for_replay : 0);
  }
  if (size > end_) {
    auto hidden = whole_entries(end_, size);
    if (!hidden) return std::unexpected(hidden.error());
    // Whole entries after the readable end mean the entry there was damaged, not torn.
    if (*hidden > 0) damage.cut_off_entries = *hidden + 1;
  }
  return damage;
}

Result<void> Wal::append(const WalEntry& entry) {
  WalEntryHeader header = entry.header;
  header.timestamp = next_timestamp_++;
  header.data_len = static_cast<uint32_t>(entry.data.size());
  std::vector<uint8_t> bytes(WalEntryHeader::kSize + entry.data.size());
  const auto encoded = header.encode();
  std::copy(encoded.begin(), encoded.end(), bytes.begin());
  std::copy(entry.data.begin(), entry.data.end(), bytes.begin() + WalEntryHeader::kSize);
  // A failed write leaves end_ in place: the next append overwrites what it left behind.
  if (auto written = file_.write_all_at(end_, bytes); !written) return written;
  end_ += bytes.size();
  ++entry_count_;
  return {};
}

Result<void> Wal::truncate() {
  if (auto cut = file_.set_length(0); !cut) return cut;
  if (auto synced = file_.sync(); !synced) return synced;
  end_ = 0;
  entry_count_ = 0;
  ++truncation_epoch_;
  return write_meta();
}

Result<void> Wal::write_meta() const {
  std::array<uint8_t, kMetaSize> record{};
  store_le<uint64_t>(record, 24, truncation_epoch_);
  if (meta_file_) {
    if (auto written = meta_file_->write_all_at(0, record); !written) return written;
    return meta_file_->sync();
  }
  auto meta = FileHandle::open(meta_path(path_), O_WRONLY | O_CREAT | O_TRUNC);
  if (!meta) return std::unexpected(meta.error());
  if (auto written = meta->write_all_at(0, record); !written) return written;
  return meta->sync();
}

Result<std::vector<WalEntry>> Wal::pending_entries() const {
  auto size = file_.size();
  if (!size) return std::unexpected(size.error());
  WalReader reader(file_, *size);
  std::vector<WalEntry> pending;
  for (;;) {
    auto step = reader.next();
    if (!step) return std::unexpected(step.error());
    if (auto* oversized = std::get_if<OversizedWalEntry>(&*step)) {
      return Fail(ErrorCode::Corruption,
                  str_cat("WAL entry has suspicious data_len: ", oversized->data_len, " bytes"));
    }
    auto* scanned = std::get_if<ScannedWalEntry>(&*step);
    if (!scanned) return pending;
    if (!scanned->retained) continue;
    if (scanned->entry.header.type() == WalEntryType::Checkpoint) {
      pending.clear();
    } else {
      pending.push_back(std::move(scanned->entry));
    }
  }
}

}  // namespace vesk
