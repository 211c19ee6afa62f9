// WalDamage: what opening a log found unreadable among the entries that replay would apply
// (those after the last Checkpoint entry), and the count of whole entries hidden in unreadable
// bytes.
//
// Damage never changes what replay does: an entry whose payload fails its checksum stays
// skipped, and bytes the reader cannot get past stay cut off. It is only counted, so that the
// open can say what was lost. A torn append from a crash (one incomplete entry at the end) is
// not damage: it was never acknowledged.
#pragma once

#include <cstdint>
#include <span>

namespace vesk {

struct WalDamage {
  // Entries skipped for a payload that fails its checksum or does not read as the entry's
  // (damaged) type, plus whole entries that a damaged length made the reader step over.
  uint64_t skipped_entries = 0;
  // Entries in the bytes after the readable end, which open cuts off: the entry whose damaged
  // length ends the log and every whole entry after it.
  uint64_t cut_off_entries = 0;
  // The meta file was missing or unreadable while the log held entries, so the log's truncation
  // epoch is unknown (taken as 0).
  bool meta_ignored = false;

  bool entries_lost() const { return skipped_entries > 0 || cut_off_entries > 0; }
};

// The whole entries of a known type whose payload verifies and reads as that type that lie in
// `bytes`, found by trying every offset where the previous candidate failed (an empty payload
// reads only as a Checkpoint entry, so that runs of zeros are not taken for entries).
uint64_t count_whole_entries(std::span<const uint8_t> bytes);

}  // namespace vesk
