// Opening a persistent VectorStore with recovery.
//
// The state is assembled from newest to oldest evidence: the database file (last full flush),
// the records snapshot when a light checkpoint wrote one since, then the log entries appended
// after the last truncation. Every slot changed after the last full flush ("pending": the
// snapshot's dirty slots plus every slot replay touched) is reconciled in the metadata field
// index, whose stored form reflects that flush only, so that filters answer exactly. The vector
// index is mapped from the segment directory when it belongs with the records, else rebuilt
// (index_persistence.cc). The record components load their stored payloads before replay, and a
// multi-vector store gets its encoder and token storage, so that replay brings documents back
// with their tokens and every component follows the replayed records. The text index, whose
// commits are never older than the last log truncation, is opened before replay and takes each
// replayed record's text from its metadata (text_component.h).
//
// Recovery never guesses past damage, and never hides it: an unreadable records snapshot or log
// meta file, and log entries skipped or cut off, are recorded in the store's open_damage(); a
// vectors file too short for the live records fails the open.
#include <algorithm>

#include "common/json_text.h"
#include "common/str_cat.h"
#include "vector/store/vector_store.h"
#include "vector/store/text_search.h"
#include "format/records_snapshot.h"

namespace vesk {

namespace {

// The records as last stored: identifiers, tombstones and metadata from the database file or
// the newer records snapshot, vectors from the vectors file (or the file's vector segments).
struct LoadedRecords {
  std::vector<std::pair<std::string, uint32_t>> id_to_slot;
  Roaring deleted;
  std::vector<std::pair<uint32_t, JsonValue>> metadata;
  Roaring pending;
};

// The vector of `slot`: read from the vectors file when it holds the slot (the file is written
// before any records snapshot that refers to it, so it is never older than the identifiers),
// otherwise the one the snapshot read from the database file.
std::optional<std::vector<float>> stored_vector(VeskFile& file, const VeskSnapshot& snapshot,
                                                uint32_t slot, uint32_t dimensions) {
  if (VectorsFile* vectors = file.vectors_file(); vectors && dimensions > 0) {
    const size_t width = size_t{dimensions} * 4;
    const std::span<const uint8_t> bytes = vectors->bytes();
    if ((size_t{slot} + 1) * width <= bytes.size()) {
      return read_vector_from_bytes(bytes.subspan(slot * width), dimensions);
    }
  }
  if (slot < snapshot.vectors.size()) return snapshot.vectors[slot];
  return std::nullopt;
}

// Slot list of the live records (dead slots hold no record), sized to the highest slot named.
std::vector<std::optional<Record>> build_slots(VeskFile& file, const VeskSnapshot& snapshot,
                                               LoadedRecords& loaded, uint32_t dimensions) {
  size_t count = loaded.deleted.isEmpty() ? 0 : size_t{loaded.deleted.maximum()} + 1;
  for (const auto& [id, slot] : loaded.id_to_slot) count = std::max(count, size_t{slot} + 1);
  std::vector<std::optional<Record>> slots(count);
  for (auto& [id, slot] : loaded.id_to_slot) {
    if (loaded.deleted.contains(slot)) continue;
    auto vector = stored_vector(file, snapshot, slot, dimensions);
    if (!vector || vector->size() != dimensions) continue;
    slots[slot].emplace(std::move(id), std::move(*vector), std::nullopt);
  }
  for (auto& [slot, metadata] : loaded.metadata) {
    if (slot < slots.size() && slots[slot]) slots[slot]->metadata = std::move(metadata);
  }
  return slots;
}

// Records whose slots lie beyond the vectors file would lose their vectors: a file shorter than
// its live records need is damage, not a smaller store.
Result<void> check_vectors_cover(const VeskFile& file, const LoadedRecords& loaded,
                                 uint32_t dimensions) {
  if (file.get_config("vec_file") != 1 || dimensions == 0) return {};
  uint64_t slots = 0;
  for (const auto& [id, slot] : loaded.id_to_slot) {
    if (!loaded.deleted.contains(slot)) slots = std::max(slots, uint64_t{slot} + 1);
  }
  const uint64_t needed = slots * dimensions * 4;
  const VectorsFile* vectors = file.vectors_file();
  const uint64_t held = vectors ? vectors->bytes().size() : 0;
  if (held >= needed) return {};
  return Fail(ErrorCode::Corruption,
              str_cat("The vectors file ", file.vec_path(), " holds ", held,
                      " bytes, fewer than the ", needed, " its records need"));
}

// What replay lost to damage in the log, when replay read it.
void note_log_damage(const Wal& wal, std::vector<OpenDamage>& damage) {
  if (wal.damage().skipped_entries > 0) {
    damage.push_back({DamageKind::LogEntriesSkipped, wal.path(), wal.damage().skipped_entries});
  }
  if (wal.damage().cut_off_entries > 0) {
    damage.push_back({DamageKind::LogEntriesCutOff, wal.path(), wal.damage().cut_off_entries});
  }
}

// Replay is skipped when a records snapshot is at least as new as the log. Without its meta file
// the log's epoch reads 0, so its entries are skipped even when they came after the snapshot.
Result<void> note_unreplayed_log(const VeskFile& file, std::vector<OpenDamage>& damage) {
  if (!file.wal().damage().meta_ignored) return {};
  auto entries = file.pending_wal_entries();
  if (!entries) return std::unexpected(entries.error());
  const auto writes = std::ranges::count_if(*entries, [](const WalEntry& entry) {
    return entry.header.type() != WalEntryType::Checkpoint;
  });
  if (writes > 0) {
    damage.push_back({DamageKind::LogEntriesNotReplayed, meta_path(file.wal().path()),
                      static_cast<uint64_t>(writes)});
  }
  return {};
}

// The records snapshot a light checkpoint wrote after the database file, taken over `loaded`:
// its epoch, or nothing when there is none or it could not be read (then recorded as damage).
std::optional<uint64_t> take_records_snapshot(const VeskFile& file, LoadedRecords& loaded,
                                              std::vector<OpenDamage>& damage) {
  if (!file.records_newer_than_vesk()) return std::nullopt;
  auto slim = load_records_snapshot(file.records_path());
  if (!slim || !*slim) {
    damage.push_back({DamageKind::RecordsSnapshotIgnored, file.records_path()});
    return std::nullopt;
  }
  loaded.id_to_slot = std::move((*slim)->id_to_slot);
  loaded.deleted = Roaring();
  for (uint32_t slot : (*slim)->deleted) loaded.deleted.add(slot);
  loaded.metadata = std::move((*slim)->metadata);
  loaded.pending = (*slim)->dirty_since_flush;
  return (*slim)->wal_truncation_epoch;
}

LoadedRecords records_of(const VeskSnapshot& snapshot) {
  LoadedRecords loaded;
  loaded.id_to_slot = snapshot.id_to_slot;
  for (uint32_t slot : snapshot.deleted) loaded.deleted.add(slot);
  loaded.metadata = snapshot.metadata;
  return loaded;
}

}  // namespace

Result<VectorStore> VectorStore::open(const std::string& path) {
  const bool exists = path_exists(compute_vesk_path(path));
  auto file = exists ? VeskFile::open(path) : VeskFile::create(path, 0);
  if (!file) return std::unexpected(file.error());
  auto snapshot = file->load_persisted_snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());

  LoadedRecords loaded = records_of(*snapshot);
  std::vector<OpenDamage> damage;
  const std::optional<uint64_t> snapshot_epoch = take_records_snapshot(*file, loaded, damage);

  VectorStore store;
  const VeskHeader& header = file->header();
  store.pending_quantization_ = file->get_config("quantization") == 1;
  store.rescore_ = store.pending_quantization_;
  store.hnsw_m_ = header.hnsw_m;
  store.hnsw_ef_construction_ = header.hnsw_ef_construction;
  store.hnsw_ef_search_ = header.hnsw_ef_search;
  store.distance_metric_ = header.metric;
  // Settings no graph can be built with (stored by an earlier build that did not check them)
  // would fail every write; the open says so instead.
  if (auto problem = exists ? store.segment_config(0).params.validate() : std::nullopt) {
    return Fail(ErrorCode::Corruption,
                str_cat(compute_vesk_path(path), ": the stored graph settings are unusable: ",
                        *problem));
  }
  const uint32_t dimensions = std::max(header.dimensions, snapshot->dimensions);
  if (auto covered = check_vectors_cover(*file, loaded, dimensions); !covered) {
    return std::unexpected(covered.error());
  }
  store.records_ = RecordStore::from_snapshot(build_slots(*file, *snapshot, loaded, dimensions),
                                              loaded.deleted, dimensions);

  store.storage_path_ = path;
  // An index directory left by an earlier session brings text search back, with the default
  // budget whatever the options say. It is opened before replay, so that the replayed records
  // and deletions reach it.
  if (path_exists(text_index_dir_for(path))) {
    auto index = store.open_text_index(kDefaultTextWriterBufferMb);
    if (!index) return std::unexpected(index.error());
    store.text_.index.emplace(std::move(*index));
  }
  for (RecordComponent* component : store.components()) {
    if (auto restored = component->load(snapshot->payloads); !restored) {
      return std::unexpected(restored.error());
    }
  }
  if (auto restored = store.text_.restore_if_needed(store.records_); !restored) {
    return std::unexpected(restored.error());
  }
  if (auto restored = store.restore_multi_vector(file->config(), snapshot->payloads); !restored) {
    return std::unexpected(restored.error());
  }

  if (!snapshot_epoch || *snapshot_epoch < file->wal().truncation_epoch()) {
    auto entries = file->pending_wal_entries();
    if (!entries) return std::unexpected(entries.error());
    if (auto replayed = store.replay_log(*entries, loaded.pending); !replayed) {
      return std::unexpected(replayed.error());
    }
    note_log_damage(file->wal(), damage);
  } else if (auto noted = note_unreplayed_log(*file, damage); !noted) {
    return std::unexpected(noted.error());
  }
  store.open_damage_ = std::move(damage);
  store.align_token_storage(loaded.pending);
  // The slots changed since the last full flush stay dirty for its successor to record.
  file->accumulated_dirty() = loaded.pending;

  if (store.records_.dimensions() > 0 && store.records_.len() > 0) {
    const uint64_t generation = file->get_config("segments_generation").value_or(0);
    if (auto indexed = store.open_vector_index(generation, loaded.pending); !indexed) {
      return std::unexpected(indexed.error());
    }
  }
  store.load_metadata_index(snapshot->payloads.get(Payload::MetadataIndex), loaded.pending);
  store.storage_.emplace(std::move(*file));
  // A records snapshot is removed by the next full checkpoint, which must then run.
  if (exists && !path_exists(store.storage_->records_path())) store.remember_file_settings();
  return store;
}

Result<void> VectorStore::replay_log(std::span<const WalEntry> entries, Roaring& pending) {
  // Every slot an entry touches becomes pending, and the components follow the records.
  class StoreReplay final : public LogReplayTarget {
   public:
    StoreReplay(VectorStore& store, Roaring& pending) : store_(store), pending_(pending) {}

    Result<void> insert_record(WalInsertData insert) override {
      std::optional<JsonValue> metadata;
      if (!insert.metadata_json.empty()) {
        if (auto parsed = parse_json_text(insert.metadata_json)) metadata = std::move(*parsed);
      }
      const std::optional<uint32_t> old_slot = store_.records_.get_slot(insert.id);
      if (old_slot) pending_.add(*old_slot);
      auto slot = store_.records_.set(std::move(insert.id), std::move(insert.vector),
                                      std::move(metadata));
      if (!slot) return std::unexpected(slot.error());
      pending_.add(*slot);
      if (old_slot) {
        for (RecordComponent* component : store_.components()) {
          component->on_replace(*old_slot, *slot);
        }
      }
      const Record& record = *store_.records_.get_by_slot(*slot);
      return store_.text_.restored(record.id, record.metadata);
    }
    Result<void> delete_record(std::string_view id) override {
      auto slot = store_.records_.remove(id);
      if (!slot) return {};
      pending_.add(*slot);
      LogBatch unlogged;
      store_.remove_from_components(*slot, id, Journal(nullptr), unlogged);
      return {};
    }
    Result<void> insert_document(WalMultiVectorData document) override {
      return store_.replay_multi_vector_insert(std::move(document), pending_);
    }
    Result<void> component_entry(const WalEntry& entry) override {
      for (RecordComponent* component : store_.components()) {
        if (auto applied = component->replay(entry, store_.records_); !applied) return applied;
      }
      return {};
    }

   private:
    VectorStore& store_;
    Roaring& pending_;
  };
  StoreReplay target(*this, pending);
  return replay(entries, target);
}

void VectorStore::load_metadata_index(const std::optional<Bytes>& stored, const Roaring& pending) {
  // Every slot pending means the slots were renumbered (compaction) since the stored index was
  // written: its slots name other records now, some beyond the last one, so it is rebuilt.
  const uint32_t slots = records_.slot_count();
  const bool renumbered = slots > 0 && pending.contains(0) && pending.contains(slots - 1) &&
                          pending.cardinality() >= slots;
  if (stored && !renumbered) {
    if (auto index = MetadataIndex::from_bytes(*stored)) {
      metadata_index_ = std::move(*index);
      for (uint32_t slot : pending) {
        metadata_index_.delete_record(slot);
        const Record* record = records_.get_by_slot(slot);
        if (record && records_.is_live(slot) && record->metadata) {
          metadata_index_.index_json(slot, *record->metadata);
        }
      }
      return;
    }
  }
  rebuild_metadata_index();
}

void VectorStore::rebuild_metadata_index() {
  metadata_index_ = MetadataIndex();
  records_.for_each_live([&](uint32_t slot, const Record& record) {
    if (record.metadata) metadata_index_.index_json(slot, *record.metadata);
  });
}

Result<VectorStore> VectorStore::open_with_options(const std::string& path,
                                                   const VectorStoreOptions& options) {
  // Only the database file decides: a base path that is an existing directory is a new database
  // too, and must get the options it was asked for rather than the defaults of an empty file.
  if (!path_exists(compute_vesk_path(path))) {
    auto store = options.build();
    if (!store) return store;
    auto file = VeskFile::create(path, static_cast<uint32_t>(options.dimensions));
    if (!file) return std::unexpected(file.error());
    if (options.dimensions != 0) file->put_config("dimensions", options.dimensions);
    if (options.quantization) file->put_quantization_mode();
    store->storage_.emplace(std::move(*file));
    store->storage_path_ = path;
    store->copy_settings_to_header();
    if (options.text_search_config) {
      // build() made an in-memory index; the persistent store keeps its index on disk.
      store->text_.index.reset();
      auto index = store->open_text_index(options.text_search_config->writer_buffer_mb);
      if (!index) return std::unexpected(index.error());
      store->text_.index.emplace(std::move(*index));
    }
    return store;
  }
  auto store = open(path);
  if (!store) return store;
  if (store->records_.dimensions() == 0 && options.dimensions != 0) {
    if (options.dimensions > UINT32_MAX) return Fail(ErrorCode::InvalidArgument, "dimensions overflow u32");
    store->records_.set_dimensions(static_cast<uint32_t>(options.dimensions));
    store->storage_->put_config("dimensions", options.dimensions);
    store->storage_->header().dimensions = static_cast<uint32_t>(options.dimensions);
  }
  if (options.ef_search) store->hnsw_ef_search_ = *options.ef_search;
  if (options.rescore) store->rescore_ = *options.rescore;
  if (options.oversample) store->oversample_ = *options.oversample;
  store->max_memory_bytes_ = options.max_memory_bytes;
  store->text_search_config_ = options.text_search_config;
  return store;
}

}  // namespace vesk
