// The vector index of a persistent VectorStore on disk: its segment directory is saved by the
// full checkpoint and mapped back at open.
//
// The database file's configuration records under kGenerationKey the generation of the segment
// directory saved with it. An open uses the directory only when the generations agree and its
// segments hold exactly the live records, or all of them except the pending slots (changed since
// that checkpoint), which are then inserted; anything else - no directory, a damaged one, a
// directory saved by a checkpoint that did not complete - rebuilds the index from the records.
#include <filesystem>
#include <system_error>

#include "common/str_cat.h"
#include "vector/hnsw/error_conversion.h"
#include "vector/store/vector_store.h"

namespace vesk {

namespace {

constexpr const char* kGenerationKey = "segments_generation";

// Whether `segments`, saved with the records at the last full checkpoint, can serve them now.
enum class LoadedFit { Exact, MissingPending, None };

LoadedFit fit_of(const SegmentManager& segments, uint64_t generation, uint32_t live,
                 const Roaring& pending) {
  if (segments.generation() != generation) return LoadedFit::None;
  if (segments.len() == live && pending.isEmpty()) return LoadedFit::Exact;
  if (segments.len() < live && !pending.isEmpty()) return LoadedFit::MissingPending;
  return LoadedFit::None;
}

}  // namespace

Result<void> VectorStore::open_vector_index(uint64_t generation, const Roaring& pending) {
  const std::filesystem::path dir = segments_dir_for(*storage_path_);
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) {
    auto loaded = SegmentManager::load_mmap(dir);
    const LoadedFit fit =
        loaded ? fit_of(*loaded, generation, records_.len(), pending) : LoadedFit::None;
    if (fit != LoadedFit::None) {
      segments_.emplace(std::move(*loaded));
      attach_segment_dir();
      if (fit == LoadedFit::Exact) return {};
      for (uint32_t slot : pending) {
        const Record* record = records_.get_by_slot(slot);
        if (!record || !records_.is_live(slot) || sparse_.is_sparse_only(slot)) continue;
        auto inserted = segments_->insert_with_slot(record->vector, slot);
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
