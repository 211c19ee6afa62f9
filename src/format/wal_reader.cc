/*
 * Reads one log entry at the current position and classifies it as a scanned entry, an oversized
 * known entry or the end of the log. The reader moves past an entry only when its whole payload
 * lies inside the file.
 */
#include "format/wal_reader.h"

namespace vesk {

Result<WalStep> WalReader::next() {
  if (size_ - position_ < WalEntryHeader::kSize) return WalLogEnd{};
  std::array<uint8_t, WalEntryHeader::kSize> raw;
  if (auto read = file_.read_exact_at(position_, raw); !read) return std::unexpected(read.error());
  ScannedWalEntry scanned;
  scanned.entry.header = WalEntryHeader::decode(raw);
  const WalEntryHeader& header = scanned.entry.header;
  const uint64_t payload_at = position_ + WalEntryHeader::kSize;
  const bool known = is_known_wal_entry_type(header.entry_type);
  // An unknown type with an implausible length counts as the end of the log, but a known type is
  // reported on its own so the caller can tell the two cases apart.
  if (header.data_len > kMaxWalPayloadLength) {
    if (known) return OversizedWalEntry{header.data_len};
    return WalLogEnd{};
  }
  if (size_ - payload_at < header.data_len) return WalLogEnd{};
  scanned.end = payload_at + header.data_len;
  scanned.entry.data.resize(header.data_len);
  if (auto read = file_.read_exact_at(payload_at, scanned.entry.data); !read) {
    return std::unexpected(read.error());
  }
  // Zeros (a torn append's pre-allocated tail) verify as an empty payload; only a Checkpoint
  // entry is empty.
  scanned.verifies = header.verifies(scanned.entry.data) &&
                     (header.data_len > 0 || header.type() == WalEntryType::Checkpoint);
  scanned.retained =
      known && scanned.verifies && wal_payload_reads_as_its_type(header, scanned.entry.data);
  // position_ moves past the entry even when it fails to verify, and retained tells the caller
  // whether to use it.
  position_ = scanned.end;
  return scanned;
}

}  // namespace vesk
