/*
 * Runs the read-only integrity check of the database at base path P and gathers every finding into
 * one IntegrityReport. It takes the database file's exclusive lock, then checks the database file,
 * the log and the records snapshot in place. Next it copies every file that shares the base name
 * into a scratch directory and opens that copy as a store, with findings reported under the
 * original paths. The segment and stored field-index checks need the manifest decoded from the
 * database file, while the segment comparison and the component checks need the opened copy.
 */
#include "vector/store/integrity/integrity_check.h"

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "common/str_cat.h"
#include "format/paths.h"
#include "storage/file_io.h"
#include "vector/store/integrity/file_checks.h"
#include "vector/store/integrity/segment_checks.h"
#include "vector/store/integrity/store_checks.h"
#include "vector/store/vector_store.h"

namespace vesk {

namespace {

namespace fs = std::filesystem;

// A directory of its own under the system's temporary directory, removed with its contents.
class ScratchDirectory {
 public:
  static Result<ScratchDirectory> create() {
    std::error_code error;
    // mkdtemp rewrites the trailing XXXXXX in place, so the string is passed as a writable buffer
    // and then holds the created directory's name.
    std::string pattern = (fs::temp_directory_path(error) / "veskdb-check-XXXXXX").string();
    if (error || !mkdtemp(pattern.data())) return Fail(ErrorCode::Io, "Failed to create a temporary directory");
    return ScratchDirectory(pattern);
  }
  // A moved-from object keeps an empty path, so its destructor removes nothing and only the last
  // owner deletes the tree.
  ScratchDirectory(ScratchDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDirectory& operator=(ScratchDirectory&&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchDirectory(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Copies every file of base path P (P itself and the names that extend it with a suffix) into
// `into`; returns the base path of the copy.
Result<std::string> copy_store_files(const std::string& path, const fs::path& into) {
  const fs::path base(path);
  const std::string name = base.filename().string();
  const fs::path parent = base.has_parent_path() ? base.parent_path() : fs::path(".");
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(parent, error)) {
    const std::string entry_name = entry.path().filename().string();
    // For base name db, the entries db and db.anything are copied, but dbx is not.
    if (entry_name != name && !entry_name.starts_with(name + ".")) continue;
    // With recursive, an entry that is a directory is copied with all its contents.
    fs::copy(entry.path(), into / entry_name, fs::copy_options::recursive, error);
    // The first failed copy ends the loop. A directory_iterator that failed to open leaves the
    // same error and an empty loop, so both are reported below.
    if (error) break;
  }
  if (error) return Fail(ErrorCode::Io, str_cat("Failed to copy the database files: ", error.message()));
  return (into / name).string();
}

// One past the highest slot the database file recorded, live or tombstoned.
uint64_t checkpoint_slots(const VeskManifest& manifest) {
  // Example: records present with max_node_id 7 give 8 slots, and a deleted set whose highest slot
  // is 10 raises that to 11. No records and no deletions give 0.
  uint64_t slots = manifest.index_to_id.empty() ? 0 : uint64_t{manifest.max_node_id} + 1;
  if (!manifest.deleted.isEmpty()) slots = std::max<uint64_t>(slots, manifest.deleted.maximum() + 1);
  return slots;
}

// What opening the copy at `copy` said, told of the files at `path`.
void report_open(const Result<VectorStore>& store, const std::string& copy, const std::string& path,
                 IntegrityReport& report) {
  // A failed open is a single finding against P, because nothing else of the store can be examined
  // then.
  if (!store) return report.fail("open", path, store.error().message());
  for (OpenDamage damage : store->open_damage()) {
    // Damage found in the copy names files under the scratch directory, so the copy's base-path
    // prefix is replaced with P and the report names the user's files.
    if (damage.file.starts_with(copy)) damage.file.replace(0, copy.size(), path);
    report.fail("open", damage.file, damage.message());
  }
  if (store->open_damage().empty()) {
    report.pass("open", path, str_cat("opens with ", store->len(), " live records"));
  }
}

}  // namespace

Result<IntegrityReport> check_database(const std::string& path) {
  const std::string vesk_path = compute_vesk_path(path);
  if (!path_exists(vesk_path)) {
    return Fail(ErrorCode::NotFound, str_cat("Database file does not exist: ", vesk_path));
  }
  // The handle lives until return, which keeps the exclusive lock for the whole check. A lock held
  // elsewhere fails here with its error.
  auto lock = FileHandle::open(vesk_path, O_RDONLY);
  if (!lock) return std::unexpected(lock.error());
  if (auto locked = lock->lock_exclusive(); !locked) return std::unexpected(locked.error());

  IntegrityReport report;
  // The manifest is empty when the database file could not be decoded. The checks that need it are
  // skipped below, but the log and the snapshot are still checked.
  const std::optional<VeskManifest> manifest = check_database_file(vesk_path, report);
  check_log(compute_wal_path(path), report);
  check_records_snapshot(compute_records_path(path), report);

  auto scratch = ScratchDirectory::create();
  if (!scratch) return std::unexpected(scratch.error());
  auto copy = copy_store_files(path, scratch->path());
  if (!copy) return std::unexpected(copy.error());
  // Opening may replay the log and repair what it finds, and that happens only to the copy.
  auto store = VectorStore::open(*copy);
  report_open(store, *copy, path, report);
  if (manifest) {
    check_stored_field_index(*manifest, report);
    auto segments = check_segment_files(segments_dir_for(path), *manifest, report);
    // The comparison needs both the segments of the generation in use and a store that opened.
    if (segments && store) {
      check_segments_against_records(*segments, *store, checkpoint_slots(*manifest),
                                     compute_vecs_path(path), report);
    }
  }
  // The component checks need only the opened store, so they run even without a decoded manifest.
  if (store) check_record_components(*store, report);
  return report;
}

}  // namespace vesk
