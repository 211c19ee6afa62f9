// WalReader: walks the entries of a log file from its start, as replay sees them.
//
// The readable log ends at the end of the file, at a header or payload cut short by it, at an
// unknown entry type whose length is implausible, or - reported separately - at a known type
// whose length exceeds kMaxWalPayloadLength. Every payload is read and checked against its CRC;
// one of a known type must also read as that type (the CRC does not cover the type byte). Every length is checked
// against the bytes left in the file before anything is allocated for it.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "common/error.h"
#include "storage/file_io.h"
#include "format/wal_entry.h"

namespace vesk {

struct ScannedWalEntry {
  WalEntry entry;
  uint64_t end = 0;      // file offset just past the entry
  bool verifies = false; // a non-empty payload matches its CRC, or an empty one a Checkpoint's
  bool retained = false; // known type, the payload verifies and reads as that type
};

// A known entry type with a payload length above kMaxWalPayloadLength.
struct OversizedWalEntry {
  uint32_t data_len = 0;
};

struct WalLogEnd {};

using WalStep = std::variant<ScannedWalEntry, OversizedWalEntry, WalLogEnd>;

class WalReader {
 public:
  WalReader(const FileHandle& file, uint64_t file_size) : file_(file), size_(file_size) {}

  Result<WalStep> next();

 private:
  const FileHandle& file_;
  uint64_t size_;
  uint64_t position_ = 0;
};

}  // namespace vesk
