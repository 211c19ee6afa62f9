// Wal: the write-ahead log of a persistent store (base path P: the log P.wal and its 32-byte meta
// file P.wal.meta).
//
// Single-record mutations are appended and synced before they are acknowledged; a checkpoint
// makes the log redundant and truncates it, advancing the truncation epoch kept in the meta file
// (four little-endian u64 words: reserved, last timestamp, entry count, epoch; a 24-byte meta
// file without the epoch is read as epoch 0). The epoch pairs the log with the records snapshot.
//
// Invariant after open: the log ends with its last complete entry whose payload verifies.
// Bytes after it - a torn append from a crash, or damage that replay cannot read past - are cut
// off before anything is appended, so entries appended later are never hidden behind them.
// What damage hid is counted before the cut (damage()), so that the open can report it.
//
// No lock of its own: every call comes under the store's exclusive access or during open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/file_io.h"
#include "format/wal_damage.h"
#include "format/wal_entry.h"

namespace vesk {

// path + ".meta"
std::string meta_path(const std::string& wal_path);

class Wal {
 public:
  static constexpr size_t kMetaSize = 32;

  // Opens or creates the log at `path` (P + ".wal").
  static Result<Wal> open(const std::string& path);

  // Writes the entry (with the next timestamp) at the end of the log; does not sync.
  Result<void> append(const WalEntry& entry);
  // Makes every appended entry durable (fsync).
  Result<void> sync() const { return file_.sync(); }
  // Empties the log and advances the truncation epoch, recorded durably in the meta file.
  Result<void> truncate();
  // The retained entries after the last Checkpoint entry (all of them without one), in file
  // order; entries whose payload does not verify are skipped.
  Result<std::vector<WalEntry>> pending_entries() const;

  const std::string& path() const { return path_; }
  uint64_t next_timestamp() const { return next_timestamp_; }
  uint64_t entry_count() const { return entry_count_; }
  // Whether the log holds no entry. (entry_count starts from the meta file's count at open, which
  // leaves out entries appended since the meta file was written.)
  bool empty() const { return end_ == 0; }
  uint64_t truncation_epoch() const { return truncation_epoch_; }
  // What the open found damaged (see wal_damage.h); later appends and truncations leave it.
  const WalDamage& damage() const { return damage_; }

 private:
  Wal(std::string path, FileHandle file, std::optional<FileHandle> meta_file)
      : path_(std::move(path)), file_(std::move(file)), meta_file_(std::move(meta_file)) {}

  // Cuts the log after its last retained entry and sets the counters from the meta file or, when
  // it holds no record, from the entries.
  Result<void> recover(std::optional<std::vector<uint8_t>> meta);
  // Counts what the scan could not read: `replayed_from` is the end of the last Checkpoint entry,
  // after which `retained_for_replay` entries verified and `failed_checksums` did not.
  Result<WalDamage> assess_damage(uint64_t size, uint64_t replayed_from,
                                  uint64_t retained_for_replay, uint64_t failed_checksums) const;
  Result<void> write_meta() const;

  std::string path_;
  FileHandle file_;
  std::optional<FileHandle> meta_file_;
  uint64_t end_ = 0;  // where the next entry goes
  uint64_t next_timestamp_ = 0;
  uint64_t entry_count_ = 0;
  uint64_t truncation_epoch_ = 0;
  WalDamage damage_;
};

}  // namespace vesk
