// OpenDamage: damage that opening a persistent store recovered around, kept by the store as
// data for the caller to report (the store itself never writes to a stream).
//
// The open still follows its recovery rules - skipped log entries stay skipped, an unreadable
// records snapshot or log meta file stays ignored - but each of these can lose acknowledged
// writes, so each is recorded with the file it concerns.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

enum class DamageKind {
  LogEntriesSkipped,       // payloads failing their checksum or their type (and entries a damaged
                           // length hid)
  LogEntriesCutOff,        // whole entries after a damaged length, cut off with the log's tail
  LogEntriesNotReplayed,   // the log's epoch was unreadable, so replay deferred to the snapshot
  RecordsSnapshotIgnored,  // the records snapshot newer than the database file was unreadable
};

struct OpenDamage {
  DamageKind kind;
  std::string file;
  uint64_t entries = 0;  // log entries lost; 0 for an ignored records snapshot

  // One sentence naming the file, the count and what was lost.
  std::string message() const;
};

}  // namespace vesk
