/*
 * Turns one recorded OpenDamage into a single sentence for the caller. The sentence gives the file
 * it concerns, the number of log entries lost where the kind carries a count, and which writes
 * were lost.
 */
#include "vector/store/open_damage.h"

#include "common/str_cat.h"

namespace vesk {

namespace {

// Picks the singular form only for a count of exactly 1: 1 gives "1 log entry", 3 gives "3 log
// entries", and 0 gives "0 log entries".
std::string log_entries(uint64_t count) {
  return str_cat(count, count == 1 ? " log entry" : " log entries");
}

}  // namespace

std::string OpenDamage::message() const {
  switch (kind) {
    case DamageKind::LogEntriesSkipped:
      return str_cat(file, ": ", log_entries(entries),
                     " failed their checksum or did not read as their entry type and were skipped; the "
                     "writes they held are lost");
    case DamageKind::LogEntriesCutOff:
      return str_cat(file, ": ", log_entries(entries),
                     " after a damaged entry length could not be read and were cut off; the "
                     "writes they held are lost");
    case DamageKind::LogEntriesNotReplayed:
      return str_cat(file, ": the log's meta file is missing or unreadable, so ",
                     log_entries(entries),
                     " written after the records snapshot were not replayed; those writes are "
                     "lost");
    case DamageKind::RecordsSnapshotIgnored:
      // This kind ignores `entries`, since an ignored snapshot loses an unknown number of writes
      // rather than a count of log entries.
      return str_cat(file, ": the records snapshot could not be read and was ignored; writes "
                           "made since the last flush may be missing");
  }
  // Reached only for a kind value outside the enumerators; the message is then just the file name.
  return file;
}

}  // namespace vesk
