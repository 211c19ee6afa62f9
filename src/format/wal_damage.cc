#include "format/wal_damage.h"

#include "format/wal_entry.h"

namespace vesk {

namespace {

// The length of the whole entry starting at bytes[0], or 0 when none starts there.
uint64_t whole_entry_at(std::span<const uint8_t> bytes) {
  if (bytes.size() < WalEntryHeader::kSize) return 0;
  const auto header = WalEntryHeader::decode(bytes.first<WalEntryHeader::kSize>());
  // The three bytes after the type are always written as zeros.
  if ((bytes[1] | bytes[2] | bytes[3]) != 0 || !is_known_wal_entry_type(header.entry_type)) {
    return 0;
  }
  if (bytes.size() - WalEntryHeader::kSize < header.data_len) return 0;
  // An empty payload reads only as a Checkpoint entry, so runs of zeros are not entries.
  const auto payload = bytes.subspan(WalEntryHeader::kSize, header.data_len);
  if (!header.verifies(payload) || !wal_payload_reads_as_its_type(header, payload)) return 0;
  return WalEntryHeader::kSize + header.data_len;
}

}  // namespace

uint64_t count_whole_entries(std::span<const uint8_t> bytes) {
  uint64_t found = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    const uint64_t length = whole_entry_at(bytes.subspan(at));
    if (length == 0) {
      ++at;
      continue;
    }
    ++found;
    at += length;
  }
  return found;
}

}  // namespace vesk
