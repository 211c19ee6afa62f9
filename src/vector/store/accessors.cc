// Read accessors of VectorStore.
#include "vector/store/vector_store.h"

namespace vesk {

namespace {
JsonValue metadata_or_empty(const std::optional<JsonValue>& metadata) {
  // Absent metadata is reported as an empty object, so callers of ids, items and get never receive
  // a missing value.
  return metadata ? *metadata : JsonValue::empty_object();
}
}  // namespace

std::vector<std::string> VectorStore::ids() const {
  std::vector<std::string> out;
  out.reserve(records_.len());
  // The reservation uses len(), and for_each_live visits only live records, so tombstoned records
  // are not returned.
  records_.for_each_live([&](uint32_t, const Record& r) { out.push_back(r.id); });
  return out;
}

std::vector<StoredItem> VectorStore::items() const {
  std::vector<StoredItem> out;
  out.reserve(records_.len());
  records_.for_each_live([&](uint32_t, const Record& r) {
    out.push_back(StoredItem{r.id, r.vector, metadata_or_empty(r.metadata)});
  });
  return out;
}

std::optional<StoredItem> VectorStore::get(std::string_view id) const {
  const Record* r = records_.get(id);
  if (!r) return std::nullopt;
  return StoredItem{r->id, r->vector, metadata_or_empty(r->metadata)};
}

StoreInfo VectorStore::info() const {
  StoreInfo info;
  info.vector_count = records_.len();
  info.deleted_count = records_.deleted_count();
  info.dimensions = records_.dimensions();
  info.metric = distance_metric_;
  records_.for_each_live(
      [&](uint32_t, const Record& r) { info.vector_bytes += 4 * r.vector.size(); });
  // The configured or default capacity is reported even before any index exists; when segments
  // exist, the line below replaces it with the manager's actual config.
  info.segment_capacity = segment_capacity_.value_or(kDefaultSegmentCapacity);
  if (segments_) {
    info.frozen_segment_count = segments_->frozen_count();
    info.mutable_segment_vectors = segments_->mutable_len();
    info.segment_capacity = segments_->config().segment_capacity;
    // A quantized index can hold less than the full-precision vectors.
    const size_t index_bytes = segments_->total_memory();
    // Graph bytes are the index memory beyond the raw vectors, clamped at zero: an index of 1000
    // bytes over 1200 vector bytes reports 0. As a result, total_memory_bytes equals the larger of
    // the two.
    info.graph_bytes = index_bytes > info.vector_bytes ? index_bytes - info.vector_bytes : 0;
  }
  info.total_memory_bytes = info.vector_bytes + info.graph_bytes;
  info.is_persistent = is_persistent();
  // A store without storage reports 0 WAL entries.
  info.wal_entries = storage_ ? storage_->wal().entry_count() : 0;
  info.hnsw_m = hnsw_m_;
  info.hnsw_ef_construction = hnsw_ef_construction_;
  info.hnsw_ef_search = hnsw_ef_search_;
  // This is the quantization setting that segment_config applies to new segments.
  info.quantization = pending_quantization_;
  info.open_damage = open_damage_;
  return info;
}

}  // namespace vesk
