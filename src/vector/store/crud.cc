// Writes of VectorStore: insert or replace, batches, partial updates, deletes.
//
// A replacement is a new slot plus a tombstone; the graph is never edited on delete or replace
// (searches drop dead slots, compaction removes them). Single inserts go into the mutable
// segment, and so do the new identifiers of a small batch on an indexed store; the new
// identifiers of any other batch are indexed by one parallel build (the first index, or one new
// frozen segment). Sending small batches to the mutable segment keeps a store fed by many small
// batches from collecting one frozen graph per call, each of which every search would pay for.
//
// A record's document in the text index follows its writes (text_component.h): every write
// here that replaces or changes a record without a text drops it, except a new vector alone.
#include "common/str_cat.h"
#include "vector/hnsw/error_conversion.h"
#include "vector/store/input.h"
#include "vector/store/vector_store.h"

namespace vesk {

SegmentConfig VectorStore::segment_config(size_t dimensions) const {
  HNSWParams params;
  params.m = hnsw_m_;
  params.ef_construction = hnsw_ef_construction_;
  return SegmentConfig::create(dimensions)
      .with_params(params)
      .with_distance(distance_metric_)
      .with_quantization(pending_quantization_)
      .with_capacity(segment_capacity_.value_or(kDefaultSegmentCapacity));
}

Result<void> VectorStore::resolve_dimensions(size_t length) {
  if (auto checked = check_store_dimension(length, records_.dimensions()); !checked) return checked;
  records_.set_dimensions(static_cast<uint32_t>(length));
  return {};
}

Result<void> VectorStore::create_index(size_t length) {
  if (auto resolved = resolve_dimensions(length); !resolved) return resolved;
  auto manager = SegmentManager::create(segment_config(records_.dimensions()));
  if (!manager) {
    return std::unexpected(to_error(manager.error(), "Failed to create segment manager: "));
  }
  segments_.emplace(std::move(*manager));
  return {};
}

Result<void> VectorStore::index_vector(std::span<const float> vector, uint32_t slot) {
  // A merge that finished since the last write replaces its sources now, not at the next freeze.
  segments_->poll_background_merge();
  auto inserted = segments_->insert_with_slot(vector, slot);
  if (!inserted) return std::unexpected(to_error(inserted.error(), "Segment insert failed: "));
  return {};
}

void VectorStore::check_memory_pressure() {
  if (!max_memory_bytes_ || !segments_ || segments_->mutable_len() == 0) return;
  if (segments_->total_memory() > *max_memory_bytes_) (void)segments_->freeze_mutable();
}

Result<uint32_t> VectorStore::set(std::string id, std::vector<float> vector,
                                  std::optional<JsonValue> metadata) {
  return set_single(std::move(id), std::move(vector), std::move(metadata), TextOfWrite::Dropped);
}

Result<uint32_t> VectorStore::set_single(std::string id, std::vector<float> vector,
                                         std::optional<JsonValue> metadata, TextOfWrite text) {
  if (auto refused = refuse_single_vector_write(); !refused) {
    return std::unexpected(refused.error());
  }
  return set_vector_record(std::move(id), std::move(vector), std::move(metadata), {}, nullptr,
                           text);
}

Result<uint32_t> VectorStore::set_vector_record(std::string id, std::vector<float> vector,
                                                std::optional<JsonValue> metadata,
                                                std::span<const TokenSpan> tokens,
                                                const SparseVector* sparse,
                                                TextOfWrite text) {
  if (auto valid = check_single_vector(vector, records_.dimensions()); !valid) {
    return std::unexpected(valid.error());
  }
  Result<void> ready = segments_ ? resolve_dimensions(vector.size()) : create_index(vector.size());
  if (!ready) return std::unexpected(ready.error());
  // Built before the record is stored: an entry the log would refuse fails the call up front.
  LogBatch log = record_log(id, vector, metadata, tokens);
  if (sparse) log.append(journal().sparse_write(id, *sparse, vector, false));
  if (auto built = log.status(); !built) return std::unexpected(built.error());
  const bool replacing = records_.get_slot(id).has_value();
  auto slot = replace_record(std::move(id), std::move(vector), std::move(metadata));
  // The tokens take the entry of the record's slot before anything can checkpoint, and also
  // when indexing failed after the record was stored, so that slots and entries stay aligned.
  if (tokens_.storage && tokens_.storage->len() < records_.slot_count()) {
    (void)tokens_.storage->add(tokens);
  }
  if (!slot) return slot;
  // Before the checkpoint below, which may save the sparse index, commit the text index and
  // truncate the log.
  text_.written(records_.get_by_slot(*slot)->id, replacing, text);
  if (sparse) sparse_.enable().insert(*slot, *sparse);
  if (auto logged = journal().commit(log); !logged) return std::unexpected(logged.error());
  check_memory_pressure();
  if (auto checkpointed = checkpoint_after_logged_write(); !checkpointed) {
    return std::unexpected(checkpointed.error());
  }
  return slot;
}

Result<uint32_t> VectorStore::replace_record(std::string id, std::vector<float> vector,
                                             std::optional<JsonValue> metadata) {
  auto slot = store_record(std::move(id), std::move(vector), std::move(metadata));
  if (!slot || !segments_) return slot;
  if (auto indexed = index_vector(*records_.get_vector(*slot), *slot); !indexed) {
    return std::unexpected(indexed.error());
  }
  return slot;
}

Result<uint32_t> VectorStore::store_record(std::string id, std::vector<float> vector,
                                           std::optional<JsonValue> metadata) {
  const std::optional<uint32_t> old_slot = records_.get_slot(id);
  auto slot = records_.set(std::move(id), std::move(vector), std::move(metadata));
  if (!slot) return slot;
  if (old_slot) {
    for (RecordComponent* component : components()) component->on_replace(*old_slot, *slot);
  }
  const std::optional<JsonValue>& stored = records_.get_by_slot(*slot)->metadata;
  if (old_slot) {
    metadata_index_.replace_record(*old_slot, *slot, stored);
  } else {
    metadata_index_.insert_record(*slot, stored);
  }
  return slot;
}

Result<std::vector<uint32_t>> VectorStore::set_batch(std::vector<StoredItem> items) {
  if (auto refused = refuse_single_vector_write(); !refused) {
    return std::unexpected(refused.error());
  }
  std::vector<uint32_t> slots;
  std::vector<StoredItem> inserts;
  for (StoredItem& item : items) {
    if (!records_.get_slot(item.id)) {
      inserts.push_back(std::move(item));
      continue;
    }
    if (auto valid = check_finite(item.vector, segments_ ? "Segment insert failed: " : "");
        !valid) {
      return std::unexpected(valid.error());
    }
    auto slot = replace_record(std::move(item.id), std::move(item.vector), std::move(item.metadata));
    if (!slot) return std::unexpected(slot.error());
    text_.written(records_.get_by_slot(*slot)->id, true, TextOfWrite::Dropped);
    slots.push_back(*slot);
  }
  if (inserts.empty()) return slots;

  if (auto valid = check_batch_inserts(inserts, records_.dimensions(), segments_.has_value());
      !valid) {
    return std::unexpected(valid.error());
  }
  if (segments_ && inserts.size() < kSmallBatchLimit) {
    return insert_small_batch(std::move(inserts), std::move(slots));
  }
  if (!segments_) records_.set_dimensions(static_cast<uint32_t>(inserts.front().vector.size()));
  std::vector<uint32_t> insert_slots;
  insert_slots.reserve(inserts.size());
  for (StoredItem& item : inserts) {
    auto slot = records_.set(std::move(item.id), std::move(item.vector), std::move(item.metadata));
    if (!slot) return std::unexpected(slot.error());
    metadata_index_.insert_record(*slot, records_.get_by_slot(*slot)->metadata);
    insert_slots.push_back(*slot);
  }
  if (auto indexed = index_new_records(insert_slots); !indexed) {
    return std::unexpected(indexed.error());
  }
  slots.insert(slots.end(), insert_slots.begin(), insert_slots.end());
  return slots;
}

// Inserts into the mutable segment and appends the new slots to `slots`: one by one, as set()
// does, below kParallelInsertRun (the same graph every time), else all records first and then
// their vectors together on the thread pool. The memory limit is then checked as after a set().
Result<std::vector<uint32_t>> VectorStore::insert_small_batch(std::vector<StoredItem> inserts,
                                                              std::vector<uint32_t> slots) {
  const bool together = inserts.size() >= kParallelInsertRun;
  const size_t first = slots.size();
  for (StoredItem& item : inserts) {
    auto slot = together ? store_record(std::move(item.id), std::move(item.vector),
                                        std::move(item.metadata))
                         : replace_record(std::move(item.id), std::move(item.vector),
                                          std::move(item.metadata));
    if (!slot) return std::unexpected(slot.error());
    slots.push_back(*slot);
  }
  if (together) {
    if (auto indexed = index_together(std::span(slots).subspan(first)); !indexed) {
      return std::unexpected(indexed.error());
    }
  }
  check_memory_pressure();
  return slots;
}

// A slot a later item of the same batch replaced has no vector left and stays out of the graph.
Result<void> VectorStore::index_together(std::span<const uint32_t> slots) {
  std::vector<std::span<const float>> vectors;
  std::vector<uint32_t> live_slots;
  vectors.reserve(slots.size());
  live_slots.reserve(slots.size());
  for (uint32_t slot : slots) {
    if (const auto vector = records_.get_vector(slot)) {
      vectors.push_back(*vector);
      live_slots.push_back(slot);
    }
  }
  segments_->poll_background_merge();
  auto inserted = segments_->insert_batch_with_slots(vectors, live_slots);
  if (!inserted) return std::unexpected(to_error(inserted.error(), "Segment insert failed: "));
  return {};
}

// The first batch builds the whole index; later large ones add one frozen segment each.
Result<void> VectorStore::index_new_records(std::span<const uint32_t> slots) {
  // The build reads the records' own vectors: copying them first would hold every vector
  // twice more while the graph is built.
  std::vector<std::span<const float>> vectors;
  vectors.reserve(slots.size());
  for (uint32_t slot : slots) vectors.push_back(*records_.get_vector(slot));
  const SegmentConfig config = segment_config(records_.dimensions());
  if (!segments_) {
    auto manager = SegmentManager::build_parallel_with_slots(
        config, vectors, std::vector<uint32_t>(slots.begin(), slots.end()));
    if (!manager) {
      return std::unexpected(to_error(manager.error(), "Segment parallel build failed: "));
    }
    segments_.emplace(std::move(*manager));
    return {};
  }
  auto index = HNSWIndex::build_parallel_from_rows(config.dimensions, config.params,
                                                   config.distance_fn, config.quantization, vectors);
  if (!index) return std::unexpected(to_error(index.error(), "Batch parallel build failed: "));
  if (auto added = segments_->add_frozen_from_index(std::move(*index), slots); !added) {
    return std::unexpected(to_error(added.error(), "Batch parallel build failed: "));
  }
  return {};
}

Result<void> VectorStore::update(std::string_view id, std::optional<std::vector<float>> vector,
                                 std::optional<JsonValue> metadata) {
  auto slot = records_.get_slot(id);
  if (!slot) return Fail(ErrorCode::NotFound, str_cat("Vector with ID '", id, "' not found"));
  const Record* record = records_.get_by_slot(*slot);
  if (!record) return Fail(ErrorCode::NotFound, str_cat("Vector with ID '", id, "' has been deleted"));
  if (vector) {
    // A new vector alone keeps the record's metadata, and with it its text.
    const TextOfWrite text = metadata ? TextOfWrite::Dropped : TextOfWrite::Kept;
    JsonValue kept = metadata ? std::move(*metadata)
                              : record->metadata ? *record->metadata : JsonValue::empty_object();
    auto set_slot = set_single(std::string(id), std::move(*vector), std::move(kept), text);
    if (!set_slot) return std::unexpected(set_slot.error());
    return {};
  }
  if (metadata) {
    // A multi-vector document is logged whole: replay gives it a new slot, which needs tokens.
    const TokenSpans tokens =
        tokens_.storage ? tokens_.storage->get_tokens(*slot).value_or(TokenSpans()) : TokenSpans();
    LogBatch log = record_log(id, record->vector, metadata, tokens);
    log.append(sparse_standing_log(id, *slot));
    if (auto logged = journal().commit(log); !logged) return logged;
    metadata_index_.update_record_metadata(*slot, metadata);
    if (auto updated = records_.update_metadata(*slot, std::move(*metadata)); !updated) {
      return updated;
    }
    text_.written(id, true, TextOfWrite::Dropped);
    return checkpoint_after_logged_write();
  }
  return {};
}

void VectorStore::remove_from_components(uint32_t slot, std::string_view id,
                                         const Journal& journal, LogBatch& log) {
  for (RecordComponent* component : components()) component->on_delete(slot, id, journal, log);
}

Result<size_t> VectorStore::delete_batch(std::span<const std::string> ids) {
  const Journal journal = this->journal();
  // What the components drop with the records is logged before the records' deletions.
  LogBatch log;
  std::vector<std::string_view> deleted;
  for (const std::string& id : ids) {
    if (auto slot = records_.remove(id)) {
      metadata_index_.delete_record(*slot);
      remove_from_components(*slot, id, journal, log);
      deleted.push_back(id);
    }
  }
  log.append(journal.record_deletes(deleted));
  if (auto logged = journal.commit(log); !logged) return std::unexpected(logged.error());
  return deleted.size();
}

size_t VectorStore::count_by_filter(const MetadataFilter& filter) const {
  size_t count = 0;
  records_.for_each_live([&](uint32_t, const Record& record) {
    count += record.metadata && filter.matches(*record.metadata);
  });
  return count;
}

Result<size_t> VectorStore::delete_by_filter(const MetadataFilter& filter) {
  std::vector<std::string> matching;
  records_.for_each_live([&](uint32_t, const Record& record) {
    if (record.metadata && filter.matches(*record.metadata)) matching.push_back(record.id);
  });
  return delete_batch(matching);
}

Result<void> VectorStore::rebuild_index() {
  segments_.reset();
  if (records_.dimensions() == 0 || records_.is_empty()) return {};
  std::vector<uint32_t> slots;
  records_.for_each_live([&](uint32_t slot, const Record&) {
    if (!sparse_.is_sparse_only(slot)) slots.push_back(slot);
  });
  // An empty index when only sparse-only records live, so that searches do not rebuild it anew.
  auto indexed = slots.empty() ? create_index(records_.dimensions()) : index_new_records(slots);
  if (!indexed) return indexed;
  attach_segment_dir();
  return {};
}

}  // namespace vesk
