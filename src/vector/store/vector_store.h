// VectorStore: everything that belongs to one database or collection.
//
// Owns the record store and the store-wide settings; the index, the metadata field index,
// persistence and the optional feature parts hang off it as they are built. The store is not
// internally synchronised: the Python layer keeps it behind a reader-writer lock, shared for the
// const accessors and exclusive for every mutation.
//
// The operations are grouped by concern: construction (vector_store.cc), read accessors
// (accessors.cc), writes (crud.cc) and their log entries (write_log.cc), searches (search.cc),
// and the attached database file (persistence.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "distance/metric.h"
#include "vector/hnsw/segment_manager/segment_manager.h"
#include "vector/metadata/metadata_filter.h"
#include "vector/metadata/metadata_index.h"
#include "vector/muvera/multi_vector_config.h"
#include "vector/store/options.h"
#include "vector/store/candidates.h"
#include "vector/store/record_store.h"
#include "vector/store/search_options.h"
#include "vector/store/search_result.h"
#include "vector/store/store_info.h"
#include "vesk/file.h"

namespace vesk {

// Vectors per mutable segment when the store does not configure it.
inline constexpr size_t kDefaultSegmentCapacity = 100000;

// A copy of one live record's contents, as handed to readers.
struct StoredItem {
  std::string id;
  std::vector<float> vector;
  JsonValue metadata;  // an empty object when the record has none
};

class VectorStore {
 public:
  // An empty in-memory store with every setting at its default.
  static VectorStore with_defaults(size_t dimensions);
  // Opens the existing database at `path`.
  static Result<VectorStore> open(const std::string& path);
  static Result<VectorStore> open_with_options(const std::string& path,
                                               const VectorStoreOptions& options);
  // Attaches the database file of base path `path` (opened when it exists, created otherwise)
  // to this in-memory store; from then on single writes are logged. Nothing else is written
  // until the next flush.
  Result<void> persist(const std::string& path);
  // An in-memory store of multi-vector documents with the given token dimension.
  static Result<VectorStore> multi_vector_with(size_t token_dimension,
                                               const MultiVectorConfig& config);

  VectorStore(VectorStore&&) noexcept = default;
  VectorStore& operator=(VectorStore&&) noexcept = default;

  // --- read accessors ---
  size_t dimensions() const { return records_.dimensions(); }
  Metric metric() const { return distance_metric_; }
  size_t len() const { return records_.len(); }
  bool is_empty() const { return records_.is_empty(); }
  bool contains(std::string_view id) const { return records_.get_slot(id).has_value(); }
  bool is_multi_vector() const { return false; }
  bool is_persistent() const { return storage_.has_value(); }
  const RecordStore& records() const { return records_; }
  const MetadataIndex& metadata_index() const { return metadata_index_; }
  // Identifiers of all live records, in ascending slot order.
  std::vector<std::string> ids() const;
  // Copies of all live records, in ascending slot order.
  std::vector<StoredItem> items() const;
  // A copy of the live record's vector and metadata.
  std::optional<StoredItem> get(std::string_view id) const;
  // The vector index; absent until the first vector is indexed.
  const SegmentManager* segments() const { return segments_ ? &*segments_ : nullptr; }
  size_t ef_search() const { return hnsw_ef_search_; }
  void set_ef_search(size_t ef) { hnsw_ef_search_ = ef; }
  StoreInfo info() const;

  // --- searches (shared access; may run concurrently) ---
  // The k nearest live records to `query`, ascending by reported distance.
  Result<std::vector<SearchResult>> search_with_options(std::span<const float> query, size_t k,
                                                        const SearchOptions& options) const;
  // search_with_options for every query on the worker pool; one outcome per query, in order.
  std::vector<Result<std::vector<SearchResult>>> search_batch_with_filter(
      std::span<const std::vector<float>> queries, size_t k, const SearchOptions& options) const;

  // --- writes ---
  // Stores a new version of `id`; returns its slot.
  Result<uint32_t> set(std::string id, std::vector<float> vector, std::optional<JsonValue> metadata);
  // Stores every item: replacements of live identifiers first (indexed one by one), then new
  // identifiers (indexed by one parallel build: the first index, or one new frozen segment).
  // Returns the replacements' slots, then the inserts' slots, each in input order. A failure
  // leaves everything done before it in place.
  Result<std::vector<uint32_t>> set_batch(std::vector<StoredItem> items);
  // Replaces the vector (new slot) or only the metadata (same slot) of a live identifier.
  Result<void> update(std::string_view id, std::optional<std::vector<float>> vector,
                      std::optional<JsonValue> metadata);
  // Deletes the records whose metadata matches (records without metadata never do).
  Result<size_t> delete_by_filter(const MetadataFilter& filter);
  // Counts the live records whose metadata matches (records without metadata never do).
  size_t count_by_filter(const MetadataFilter& filter) const;
  // Builds a fresh index over all live records.
  Result<void> rebuild_index();
  // Whether searches should first build the index: none exists and more than 100 records live.
  bool needs_index_build() const { return !segments_ && records_.len() > 100; }
  // Deletes the live identifiers among `ids`; unknown ones are skipped. Returns how many went.
  Result<size_t> delete_batch(std::span<const std::string> ids);

 private:
  friend struct VectorStoreOptions;
  VectorStore() = default;

  // Filtered results: through the graph with a slot predicate (a bitmap from the metadata index
  // when it can answer, record evaluation otherwise), else an exhaustive filtered scan.
  Result<std::vector<SearchResult>> knn_search_filtered_core(std::span<const float> query,
                                                             size_t k, size_t ef,
                                                             const MetadataFilter& filter) const;
  // Unfiltered candidates, at most k, rescored with full-precision vectors when quantized.
  Result<std::vector<SlotDistance>> knn_search_ef(std::span<const float> query, size_t k,
                                                  size_t ef) const;

  SegmentConfig segment_config(size_t dimensions) const;
  // Fixes the dimension with the first vector, or checks a vector's length against it.
  Result<void> resolve_dimensions(size_t length);
  Result<void> create_index(size_t length);
  // Stores a new version of `id` (tombstoning the old one), indexes its vector when an index
  // exists and its metadata; returns the new slot.
  Result<uint32_t> replace_record(std::string id, std::vector<float> vector,
                                  std::optional<JsonValue> metadata);
  // Inserts the vector of `slot` into the mutable segment.
  Result<void> index_vector(std::span<const float> vector, uint32_t slot);
  // Indexes the vectors of the given new slots in one parallel build.
  Result<void> index_new_records(std::span<const uint32_t> slots);
  void check_memory_pressure();
  // The log entries of a single insert: one for a persistent store, none for an in-memory one.
  Result<std::vector<WalEntry>> insert_log_entries(std::string_view id,
                                                   std::span<const float> vector,
                                                   const std::optional<JsonValue>& metadata) const;
  // Appends the entries to the log and syncs it once (nothing without storage or entries).
  Result<void> append_to_log(std::span<const WalEntry> entries);
  // Logs the deletion of the given identifiers with one sync (nothing when none were deleted).
  Result<void> log_deletes(std::span<const std::string_view> ids);

  RecordStore records_;
  std::optional<SegmentManager> segments_;
  MetadataIndex metadata_index_;
  std::optional<VeskFile> storage_;
  std::optional<std::string> storage_path_;
  bool pending_quantization_ = false;
  size_t hnsw_m_ = 16;
  size_t hnsw_ef_construction_ = 100;
  size_t hnsw_ef_search_ = 100;
  Metric distance_metric_ = Metric::L2;
  std::optional<size_t> segment_capacity_;
  bool rescore_ = false;
  float oversample_ = 3.0f;
  std::optional<size_t> max_memory_bytes_;
  float auto_compact_threshold_ = 0.25f;
};

}  // namespace vesk
