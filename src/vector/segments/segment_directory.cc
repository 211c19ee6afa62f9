// SegmentManager's segment directory: save, load and completion of a recorded merge, and the
// merge thread's record of its result.
#include "vector/segments/segment_directory.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fcntl.h>

#include "common/json_text.h"
#include "common/str_cat.h"
#include "vector/segments/segment_manager.h"
#include "vector/segments/segment_manifest.h"
#include "storage/file_io.h"
#include "vector/hnsw/error_conversion.h"

namespace vesk {

namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// rename(2), then a sync of the directory when `sync_directory` (whose failure is ignored).
Result<void> rename_over(const std::string& from, const fs::path& to, bool sync_directory) {
  if (sync_directory) return rename_durably(from, to.string());
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(to.string()));
  return {};
}

// Writes `text` to "<path>.tmp", syncs it and renames it over `path`; the directory is synced
// after the rename when `sync_directory`. A failed rename removes the temporary file. The error
// texts are the manifest's (the merge record's failures are dropped).
HNSWResult<void> replace_file(const fs::path& path, const std::string& text,
                              bool sync_directory) {
  const std::string temporary = path.string() + ".tmp";
  auto file = FileHandle::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (!file) {
    return std::unexpected(storage_error(file.error(), "Failed to create manifest temp file: "));
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()),
                                       text.size());
  auto written = file->write_all_at(0, bytes);
  if (written) written = file->sync();
  if (!written) return std::unexpected(io_error(written.error()));
  file->close();
  if (auto renamed = rename_over(temporary, path, sync_directory); !renamed) {
    remove_quietly(temporary);
    return std::unexpected(storage_error(renamed.error(), "Failed to rename manifest file: "));
  }
  return {};
}

Result<std::string> read_text_file(const fs::path& path) {
  auto file = FileHandle::open(path.string(), O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  std::string text(*size, '\0');
  auto read = file->read_exact_at(0, {reinterpret_cast<uint8_t*>(text.data()), text.size()});
  if (!read) return std::unexpected(read.error());
  return text;
}

// "segment_{id}.bin" with a decimal u64 id (an optional leading plus sign allowed).
std::optional<uint64_t> segment_file_id(std::string_view name) {
  constexpr std::string_view kPrefix = "segment_";
  constexpr std::string_view kSuffix = ".bin";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() -
                                                            kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return id;
}

// The temporaries and the files of segments not in `kept` in the directory.
std::vector<fs::path> stale_files(const fs::path& dir, std::span<const SharedFrozenSegment> kept) {
  std::vector<fs::path> stale;
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return stale;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 8) continue;
    bool temporary = name.ends_with(".bin.tmp") || name.ends_with(".json.tmp");
    const auto id = segment_file_id(name);
    if (temporary || (id && std::none_of(kept.begin(), kept.end(), [&](const auto& segment) {
                        return segment->id() == *id;
                      }))) {
      stale.push_back(entry.path());
    }
  }
  return stale;
}

}  // namespace

std::string segment_file_name(uint64_t id) { return str_cat("segment_", id, ".bin"); }

bool persist_merged_segment(const fs::path& dir, const FrozenSegment& merged,
                            std::span<const SharedFrozenSegment> sources) {
  if (!merged.save(dir / segment_file_name(merged.id()))) return false;
  PendingMergeRecord record;
  record.merged_segment_id = merged.id();
  record.total_vectors = merged.len();
  for (const auto& source : sources) record.source_ids.push_back(source->id());
  (void)replace_file(dir / kPendingMergeFile, build_merge_record(record),
                     /*sync_directory=*/false);
  return true;
}

HNSWResult<void> SegmentManager::save(const fs::path& dir) {
  adopt_directory(dir);
  if (!mutable_.is_empty()) {
    if (auto frozen = freeze_mutable(); !frozen) return frozen;
  }
  ++generation_;
  SegmentManifest manifest{config_, merge_policy_, generation_, next_segment_id_, {}};
  for (const auto& segment : frozen_) manifest.segment_ids.push_back(segment->id());
  if (auto written = replace_file(dir / kManifestFile, build_manifest(manifest),
                                  /*sync_directory=*/true);
      !written) {
    return written;
  }
  for (const auto& segment : frozen_) {
    if (holds_own_file(dir, segment->id())) continue;
    if (auto saved = segment->save(dir / segment_file_name(segment->id())); !saved) {
      return saved;
    }
    own_file_ids_.insert(segment->id());
  }
  for (const fs::path& stale : stale_files(dir, frozen_)) remove_quietly(stale);
  changed_since_save_ = false;
  return {};
}

void SegmentManager::adopt_directory(const fs::path& dir) {
  if (files_dir_ == dir) return;
  files_dir_ = dir;
  own_file_ids_.clear();
  // A merge record left by an earlier manager names segments of its own numbering, which ids
  // of this manager may repeat; a merge of this manager loses nothing by it, it is written with
  // the next save.
  remove_quietly(dir / kPendingMergeFile);
}

bool SegmentManager::holds_own_file(const fs::path& dir, uint64_t id) const {
  std::error_code error;
  return files_dir_ == dir && own_file_ids_.contains(id) &&
         fs::exists(dir / segment_file_name(id), error);
}

HNSWResult<SegmentManager> SegmentManager::load_mmap(const fs::path& dir) {
  auto text = read_text_file(dir / kManifestFile);
  if (!text) {
    return std::unexpected(storage_error(text.error(), "Failed to read manifest: "));
  }
  auto json = parse_json_text(*text);
  if (!json) {
    return std::unexpected(
        storage_error(str_cat("Failed to parse manifest: ", json.error().message())));
  }
  const SegmentManifest manifest = parse_manifest(*json);
  std::vector<SharedFrozenSegment> frozen;
  for (uint64_t id : manifest.segment_ids) {
    auto segment = FrozenSegment::load_mmap(dir / segment_file_name(id));
    if (!segment) return std::unexpected(segment.error());
    // A file holding another id than its name is not the segment the manifest lists.
    if (segment->id() != id) {
      return std::unexpected(storage_error(str_cat("Segment file ", segment_file_name(id),
                                                   " holds segment ", segment->id())));
    }
    frozen.push_back(std::make_shared<const FrozenSegment>(std::move(*segment)));
  }
  auto mutable_segment = manifest.config.new_mutable_segment();
  if (!mutable_segment) return std::unexpected(mutable_segment.error());
  SegmentManager manager(manifest.config, std::move(*mutable_segment));
  manager.frozen_ = std::move(frozen);
  manager.next_segment_id_ = manifest.next_segment_id;
  manager.generation_ = manifest.generation;
  manager.merge_policy_ = manifest.merge_policy;
  manager.files_dir_ = dir;
  manager.own_file_ids_.insert(manifest.segment_ids.begin(), manifest.segment_ids.end());
  // What a crash left in the directory goes with the next save, which must then run.
  manager.changed_since_save_ = !stale_files(dir, manager.frozen_).empty();
  manager.apply_pending_merge_from_disk(dir);
  return manager;
}

void SegmentManager::apply_pending_merge_from_disk(const fs::path& dir) {
  const fs::path record_path = dir / kPendingMergeFile;
  std::error_code error;
  if (!fs::exists(record_path, error)) return;
  auto text = read_text_file(record_path);
  auto json = text ? parse_json_text(*text) : std::unexpected(text.error());
  if (!json) {
    remove_quietly(record_path);
    return;
  }
  const PendingMergeRecord record = parse_merge_record(*json);
  std::set<uint64_t> loaded_ids;
  for (const auto& segment : frozen_) loaded_ids.insert(segment->id());
  // The sources must stand together in the list, in order, as a merge took them.
  const auto run = std::ranges::search(frozen_, record.source_ids, {},
                                       [](const SharedFrozenSegment& s) { return s->id(); });
  const bool sources_loaded = !record.source_ids.empty() && !run.empty();
  size_t total = 0;
  for (const auto& segment : run) total += segment->live_len();
  // The merged id must name no loaded segment: its file would be that segment's.
  const bool merged_is_new = !loaded_ids.contains(record.merged_segment_id);
  const fs::path merged_path = dir / segment_file_name(record.merged_segment_id);
  if (!sources_loaded || record.total_vectors != total || !merged_is_new) {
    if (merged_is_new) remove_quietly(merged_path);
    remove_quietly(record_path);
    return;
  }
  auto merged = FrozenSegment::load_mmap(merged_path);
  remove_quietly(record_path);
  if (!merged || merged->id() != record.merged_segment_id || merged->len() != total) return;
  const auto place = frozen_.erase(run.begin(), run.end());
  frozen_.insert(place, std::make_shared<const FrozenSegment>(std::move(*merged)));
  changed_since_save_ = true;
  if (record.merged_segment_id != UINT64_MAX) {
    next_segment_id_ = std::max(next_segment_id_, record.merged_segment_id + 1);
  }
  if (files_dir_ == dir) own_file_ids_.insert(record.merged_segment_id);
}

}  // namespace vesk
