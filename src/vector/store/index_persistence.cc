// The vector index of a persistent VectorStore on disk: its segment directory is saved by the
// full checkpoint and mapped back at open.
//
// The database file's configuration records under kGenerationKey the generation of the segment
// directory saved with it. An open uses the directory when the generations agree and its nodes
// fit the records: each stands for a slot the records hold (live or tombstoned: dead records
// guide searches as in a running store) or for a record that compaction dropped, and every live
// record dense search covers is in a segment or pending (changed since that checkpoint; such
// records are then inserted). Anything else - no directory, a damaged one, a directory saved by a
// checkpoint that did not complete - rebuilds the index from the records.
#include <filesystem>
#include <system_error>

#include "common/str_cat.h"
#include "vector/hnsw/error_conversion.h"
#include "vector/store/vector_store.h"

namespace vesk {

namespace {

constexpr const char* kGenerationKey = "segments_generation";

}  // namespace

Result<void> VectorStore::open_vector_index(uint64_t generation, const Roaring& pending) {
  const std::filesystem::path dir = segments_dir_for(*storage_path_);
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) {
    auto loaded = SegmentManager::load_mmap(dir);
    std::optional<std::vector<uint32_t>> missing;
    if (loaded && loaded->generation() == generation) missing = slots_missing_from(*loaded, pending);
    if (missing) {
      segments_.emplace(std::move(*loaded));
      attach_segment_dir();
      for (uint32_t slot : *missing) {
        auto inserted = segments_->insert_with_slot(records_.get_by_slot(slot)->vector, slot);
        if (!inserted) {
          return std::unexpected(to_error(inserted.error(), "Failed to insert WAL delta vector: "));
        }
      }
      return {};
    }
  }
  if (auto built = rebuild_index(); !built) {
    return std::unexpected(
        Error(str_cat("Segment build failed: ", built.error().message()), built.error()));
  }
  return {};
}

std::optional<std::vector<uint32_t>> VectorStore::slots_missing_from(
    const SegmentManager& segments, const Roaring& pending) const {
  Roaring held;
  size_t nodes = 0;
  bool foreign = false;
  segments.for_each_slot([&](uint32_t slot) {
    foreign |= slot >= records_.slot_count();
    held.add(slot);
    ++nodes;
  });
  if (foreign || held.cardinality() != nodes) return std::nullopt;
  std::vector<uint32_t> missing;
  bool fits = true;
  records_.for_each_live([&](uint32_t slot, const Record&) {
    if (!fits || held.contains(slot) || sparse_.is_sparse_only(slot)) return;
    fits = pending.contains(slot);
    missing.push_back(slot);
  });
  if (!fits) return std::nullopt;
  return missing;
}

Result<void> VectorStore::save_segments() {
  const std::string dir = segments_dir_for(*storage_path_);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return Fail(ErrorCode::Io, str_cat("Failed to create directory: ", error.message()));
  attach_segment_dir();
  // A manager built afresh (an index rebuild) counts on from the generation already recorded,
  // so that a manifest it writes can never pass for the one of an earlier checkpoint.
  segments_->continue_generation(storage_->get_config(kGenerationKey).value_or(0));
  if (auto saved = segments_->save(dir); !saved) {
    return std::unexpected(to_error(saved.error(), "Failed to save segments: "));
  }
  storage_->put_config(kGenerationKey, segments_->generation());
  return {};
}

bool VectorStore::saved_segments_current() const {
  // A forced checkpoint, or an index rebuilt since, leaves the generations apart.
  return !segments_->changed_since_save() &&
         storage_->get_config(kGenerationKey) == segments_->generation();
}

void VectorStore::disown_saved_segments() {
  if (auto generation = storage_->get_config(kGenerationKey)) {
    storage_->put_config(kGenerationKey, *generation + 1);
  }
}

void VectorStore::attach_segment_dir() {
  if (segments_ && storage_path_ && !files_left_to_parent_) {
    segments_->set_pending_merge_dir(segments_dir_for(*storage_path_));
  }
}

}  // namespace vesk
