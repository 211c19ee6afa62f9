// Flush, checkpoints, compaction and merging of a VectorStore.
//
// The full checkpoint (flush_internal) saves the segment directory, writes the vectors file (only
// the slots changed since it was last written, once it exists), then rewrites the database file
// atomically with the records, the metadata field index and the payloads, and truncates the log;
// when nothing changed since the files were written (files_current) it writes and syncs nothing,
// so that its cost follows what changed. The light checkpoint (checkpoint_wal) writes the changed
// vectors and the records snapshot and truncates the log, leaving the database file alone, unless
// a record component holds state that only the database file keeps (light_checkpoint_refused):
// then it becomes the full one. Either way the log is truncated only after what it protected is
// durable elsewhere, and a failure puts the taken dirty slots back for the next attempt.
//
// Merging copies the records of another store with what travels with them; the texts of a
// store with text search are indexed here too (text search is enabled for them).
#include <algorithm>

#include "common/str_cat.h"
#include "vector/hnsw/error_conversion.h"
#include "vector/store/record_store_source.h"
#include "vector/store/vector_store.h"
#include "format/records_snapshot.h"

namespace vesk {

VeskHeader VectorStore::header_with_settings() const {
  VeskHeader header = storage_->header();
  header.dimensions = records_.dimensions();
  header.hnsw_m = static_cast<uint32_t>(hnsw_m_);
  header.hnsw_ef_construction = static_cast<uint32_t>(hnsw_ef_construction_);
  header.hnsw_ef_search = static_cast<uint32_t>(hnsw_ef_search_);
  header.metric = distance_metric_;
  return header;
}

void VectorStore::copy_settings_to_header() { storage_->header() = header_with_settings(); }

void VectorStore::remember_file_settings() {
  file_settings_ = FileSettings{storage_->header(), storage_->config()};
}

bool VectorStore::files_current() const {
  if (!file_settings_ || !storage_->wal().empty()) return false;
  if (!records_.dirty_slots().isEmpty() || !storage_->accumulated_dirty().isEmpty()) return false;
  if (std::ranges::any_of(components(), &RecordComponent::changed_since_save)) return false;
  if (segments_ && !saved_segments_current()) return false;
  return *file_settings_ == FileSettings{header_with_settings(), storage_->config()};
}

Result<void> VectorStore::flush() {
  if (auto writable = check_files_writable(); !writable) return writable;
  const uint64_t deleted = records_.deleted_count();
  const uint32_t total = records_.slot_count();
  if (deleted > 0 && static_cast<double>(deleted) / total > auto_compact_threshold_) {
    if (auto compacted = compact(); !compacted) return std::unexpected(compacted.error());
  }
  return flush_internal(false);
}

Result<void> VectorStore::flush_internal(bool force) {
  // A running merge is finished first, so that no thread of the store works on while its files
  // are rewritten, and its result is saved with them; a forced checkpoint does not wait for it
  // and leaves the segment files alone.
  const bool save_index = !force && segments_;
  if (save_index) segments_->drain_pending_merge();
  if (!storage_ || !files_current()) {
    if (auto written = write_checkpoint(save_index); !written) return written;
  }
  for (RecordComponent* component : components()) {
    if (auto done = component->flushed(); !done) return done;
  }
  return {};
}

Result<void> VectorStore::write_checkpoint(bool save_index) {
  if (!storage_) return {};
  if (save_index) {
    if (auto saved = save_segments(); !saved) return saved;
  } else {
    disown_saved_segments();
  }
  CheckpointOptions options;
  add_multi_vector_config(options);
  auto metadata_index = metadata_index_.to_bytes();
  if (!metadata_index) return std::unexpected(metadata_index.error());
  options.payloads.put(Payload::MetadataIndex, std::move(*metadata_index));
  for (const RecordComponent* component : components()) {
    if (auto saved = component->save(options.payloads); !saved) return saved;
  }
  copy_settings_to_header();

  Roaring dirty = records_.take_dirty_slots();
  Result<void> written = write_vectors(dirty);
  if (written) written = prepare_log_truncation();
  if (written) written = storage_->write_vesk_manifest(RecordStoreSource(records_), options);
  if (!written) {
    records_.restore_dirty_slots(dirty);
    return written;
  }
  slots_renumbered_ = false;
  for (RecordComponent* component : components()) component->saved();
  remember_file_settings();
  return written;
}

bool VectorStore::vectors_need_rewrite() const {
  const VectorsFile* file = storage_->vectors_file();
  const uint64_t length = uint64_t{records_.slot_count()} * records_.dimensions() * 4;
  // Beyond the last slot a longer file would keep stale vectors.
  return slots_renumbered_ || (file && file->bytes().size() > length);
}

Result<void> VectorStore::write_vectors(const Roaring& dirty) {
  const size_t dimensions = records_.dimensions();
  const uint32_t slots = records_.slot_count();
  if (dimensions == 0 || slots == 0) return {};
  const uint64_t length = uint64_t{slots} * dimensions * 4;
  VectorsFile* file = storage_->vectors_file();
  const bool incremental = file && !file->bytes().empty() && !vectors_need_rewrite();
  if (!incremental) {
    // Renumbered slots must not overwrite the file that the database file in place still
    // describes: a new file is written, and the checkpoint installs it with its records.
    auto created = file ? storage_->create_next_vectors_file(length)
                        : storage_->create_vectors_file(length);
    if (!created) return std::unexpected(created.error());
    file = *created;
  } else if (auto grown = file->ensure_length(length); !grown) {
    return grown;
  }
  auto write_slot = [&](uint32_t slot) -> Result<void> {
    auto vector = records_.get_vector(slot);
    const bool live = vector && records_.is_live(slot) && vector->size() == dimensions;
    return file->write_slot(slot, dimensions, live ? *vector : std::span<const float>());
  };
  if (incremental) {
    for (uint32_t slot : dirty) {
      if (slot >= slots) continue;
      if (auto done = write_slot(slot); !done) return done;
    }
  } else {
    for (uint32_t slot = 0; slot < slots; ++slot) {
      if (auto done = write_slot(slot); !done) return done;
    }
  }
  // One msync of the whole mapping: it writes only the dirty pages, whereas an msync per changed
  // slot costs one synchronous file-system commit each (measured: 1% of 20,000 slots took longer
  // than rewriting every slot).
  if (auto synced = file->sync_all(); !synced) return synced;
  return file->fsync();
}

Result<void> VectorStore::checkpoint_wal() {
  if (!storage_) return {};
  if (light_checkpoint_refused()) return flush_internal(true);
  Roaring dirty = records_.take_dirty_slots();
  if (dirty.isEmpty() || records_.dimensions() == 0 || records_.slot_count() == 0) return {};
  auto written = write_vectors(dirty);
  if (written) {
    Roaring accumulated = storage_->accumulated_dirty() | dirty;
    written = write_records_snapshot(storage_->records_path(), RecordStoreSource(records_),
                                     accumulated, storage_->wal().truncation_epoch());
    if (written) {
      storage_->accumulated_dirty() = std::move(accumulated);
      written = prepare_log_truncation();
    }
    if (written) written = storage_->wal().truncate();
  }
  if (!written) records_.restore_dirty_slots(dirty);
  return written;
}

Result<void> VectorStore::prepare_log_truncation() {
  for (RecordComponent* component : components()) {
    if (auto done = component->before_log_truncation(); !done) return done;
  }
  return {};
}

Result<size_t> VectorStore::compact() {
  const size_t removed = records_.deleted_count();
  if (removed == 0) {
    // Nothing to renumber; edges may still name identifiers that are not records.
    edges_.drop_orphans(records_);
    return size_t{0};
  }
  const std::vector<uint32_t> new_slot_of = records_.compact();
  slots_renumbered_ = true;
  for (RecordComponent* component : components()) component->on_compact(new_slot_of, records_);
  // The graphs are kept, renumbered: rebuilding them here would hold the exclusive lock for a
  // time that grows with the whole store; a background merge leaves the dropped nodes out later.
  if (segments_ && !records_.is_empty()) {
    segments_->renumber_slots(new_slot_of);
  } else if (auto rebuilt = rebuild_index(); !rebuilt) {
    return std::unexpected(rebuilt.error());
  }
  rebuild_metadata_index();
  return removed;
}

Result<size_t> VectorStore::optimize() {
  if (records_.deleted_count() > 0) {
    if (auto compacted = compact(); !compacted) return std::unexpected(compacted.error());
  }
  if (!segments_) return size_t{0};
  auto merged = segments_->merge_all_frozen();
  if (!merged) return std::unexpected(to_error(merged.error()));
  return *merged;
}

Result<size_t> VectorStore::merge_from_with_prefix(const VectorStore& other,
                                                   std::optional<std::string_view> prefix) {
  if (auto mergeable = check_mergeable(other); !mergeable) return std::unexpected(mergeable.error());
  if (other.dimensions() != dimensions()) {
    return Fail(ErrorCode::InvalidArgument, str_cat("Dimension mismatch: self=", dimensions(), ", other=", other.dimensions()));
  }
  if (other.is_empty()) return size_t{0};
  // The texts of a store that searches them stay searchable here.
  if (other.has_text_search()) {
    if (auto enabled = enable_text_search_with_config(std::nullopt); !enabled) {
      return std::unexpected(enabled.error());
    }
  }
  size_t merged = 0;
  Result<void> failure;
  other.records_.for_each_live([&](uint32_t other_slot, const Record& record) {
    if (!failure) return;
    std::string id = prefix ? str_cat(*prefix, record.id) : record.id;
    if (records_.get_slot(id)) return;
    auto slot = merge_record(other, other_slot, record, std::move(id));
    if (!slot) {
      failure = std::unexpected(slot.error());
      return;
    }
    if (record.metadata) metadata_index_.index_json(*slot, *record.metadata);
    if (other.has_text_search()) {
      failure = text_.restored(records_.get_by_slot(*slot)->id, record.metadata);
    }
    const auto theirs = other.components();
    const auto mine = components();
    for (size_t i = 0; i < mine.size(); ++i) mine[i]->on_merge(*theirs[i], other_slot, *slot);
    ++merged;
  });
  if (!failure) return std::unexpected(failure.error());
  if (auto rebuilt = rebuild_index(); !rebuilt) return std::unexpected(rebuilt.error());
  return merged;
}

}  // namespace vesk
