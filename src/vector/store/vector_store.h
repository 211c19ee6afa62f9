// VectorStore: everything that belongs to one database or collection.
//
// Owns the record store and the store-wide settings; the index, the metadata field index,
// persistence and the optional feature parts hang off it as they are built. The store is not
// internally synchronised: the Python layer keeps it behind a reader-writer lock, shared for the
// const accessors and exclusive for every mutation.
//
// What travels with a record - multi-vector tokens, sparse vectors, the text index, edges - is a
// record component (record_component.h) that the store calls in one loop on replace, delete,
// compaction, checkpoint, open and replay. Logging, the automatic checkpoint and replay go
// through the journal (journal.h).
//
// The operations are grouped by concern: construction (vector_store.cc), read accessors
// (accessors.cc), writes (crud.cc) and their log entries (logged_writes.cc), searches (search.cc),
// multi-vector documents (multivec_ops.cc), sparse vectors (sparse_ops.cc), edges (edge_ops.cc),
// the attached database file (persistence.cc), opening with recovery (store_open.cc), flush,
// checkpoints, compaction and merging (lifecycle.cc), and full-text and hybrid search
// (text_search.cc).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/defaults.h"
#include "common/error.h"
#include "common/json_value.h"
#include "distance/metric.h"
#include "vector/graph/edge_store.h"
#include "vector/segments/segment_manager.h"
#include "vector/metadata/metadata_filter.h"
#include "vector/metadata/metadata_index.h"
#include "vector/muvera/encoder.h"
#include "vector/muvera/multi_vec_storage.h"
#include "vector/muvera/multi_vector_config.h"
#include "vector/sparse/sparse_index.h"
#include "vector/store/open_damage.h"
#include "vector/store/options.h"
#include "vector/store/candidates.h"
#include "vector/store/edge_component.h"
#include "vector/store/journal.h"
#include "vector/store/sparse_component.h"
#include "vector/store/text_component.h"
#include "vector/store/token_component.h"
#include "vector/store/query_data.h"
#include "vector/store/record_store.h"
#include "vector/store/search_options.h"
#include "vector/store/search_result.h"
#include "vector/store/slot_filters.h"
#include "vector/store/store_info.h"
#include "vector/store/text_search.h"
#include "text/text_index.h"
#include "format/file.h"

namespace vesk {

// Batches with fewer new identifiers than this go into the mutable segment of an indexed store
// (see insert_small_batch); larger ones become a frozen segment of their own, built in parallel.
// Every frozen segment costs each search a graph and, sooner or later, a merge that rebuilds it;
// below a tenth of a default segment inserting is the cheaper of the two.
inline constexpr size_t kSmallBatchLimit = 10000;

// A copy of one live record's contents, as handed to readers.
struct StoredItem {
  std::string id;
  std::vector<float> vector;
  JsonValue metadata;  // an empty object when the record has none
};

// An item of a batch that may carry a text (its document in the text index).
struct TextItem {
  StoredItem record;
  std::optional<std::string> text;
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
  // --- lifecycle (lifecycle.cc) ---
  // Compacts first when more than auto_compact_threshold of the slots are tombstoned, then runs
  // the full checkpoint.
  Result<void> flush();
  // The full checkpoint: changed vectors into the vectors file, the database file rewritten
  // atomically with the records, the metadata field index and the payloads, the log truncated.
  // `force` skips waiting for a running background merge. Without storage nothing is written,
  // and nothing either (no write, no sync) while the files already hold everything
  // (files_current); the text index still commits what it has queued.
  Result<void> flush_internal(bool force);
  // The light checkpoint: changed vectors and the records snapshot written, the log truncated;
  // the full checkpoint while no vectors file exists yet.
  Result<void> checkpoint_wal();
  // Drops tombstoned slots, renumbering the live ones densely, renumbers the graphs' nodes (those
  // of dropped records keep guiding searches until a background merge leaves them out; no graph
  // is rebuilt), rebuilds the metadata field index, and drops the edges whose endpoints are not
  // records (also when no slot is tombstoned); returns how many slots were dropped. Nothing is
  // written to disk.
  Result<size_t> compact();
  // Merges every frozen segment (after freezing the mutable one) into one; returns the vectors
  // gathered, 0 when there is no index or nothing to merge. Compacts first when tombstones exist.
  Result<size_t> optimize();
  // Copies every live record of `other` whose (prefixed) identifier this store lacks, then
  // rebuilds the index; returns how many were copied. Nothing is logged.
  Result<size_t> merge_from_with_prefix(const VectorStore& other,
                                        std::optional<std::string_view> prefix);
  void set_auto_compact_threshold(float threshold) { auto_compact_threshold_ = threshold; }
  // --- a forked child's copy (forked_copy.cc) ---
  // Called in a forked child for its copy of the store: the files stay the parent's. From then
  // on nothing of the copy writes them: a merge it starts stays in memory, flush fails, and the
  // text index searches through a read-only connection of the child's own. In-memory stores
  // have no files and stay fully usable.
  void leave_files_to_parent();
  bool files_left_to_parent() const { return files_left_to_parent_; }
  // Fails (Busy) in a forked child whose files belong to the parent; callers check it before
  // any write, so that the copy is never changed in a way the files could not follow.
  Result<void> check_files_writable() const;
  const VeskFile* storage() const { return storage_ ? &*storage_ : nullptr; }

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
  bool is_multi_vector() const { return muvera_encoder_.has_value(); }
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
  // The damage the open of this persistent store recovered around (empty when it found none).
  const std::vector<OpenDamage>& open_damage() const { return open_damage_; }

  // --- searches (shared access; may run concurrently) ---
  // The k nearest live records to `query`, ascending by reported distance.
  Result<std::vector<SearchResult>> search_with_options(std::span<const float> query, size_t k,
                                                        const SearchOptions& options) const;
  // search_with_options for every query on the worker pool; one outcome per query, in order.
  std::vector<Result<std::vector<SearchResult>>> search_batch_with_filter(
      std::span<const std::vector<float>> queries, size_t k, const SearchOptions& options) const;

  // --- writes ---
  // Stores a new version of `id`; returns its slot. A vector the index would refuse fails,
  // changing nothing (input.h).
  Result<uint32_t> set(std::string id, std::vector<float> vector, std::optional<JsonValue> metadata);
  // Stores every item: replacements of live identifiers first (indexed one by one), then new
  // identifiers: indexed by one parallel build (the first index, or one new frozen segment), or,
  // fewer than kSmallBatchLimit of them on an indexed store, inserted into the mutable segment.
  // The lengths of the new identifiers' vectors are all checked before any of them is stored.
  // Returns the replacements' slots, then the inserts' slots, each in input order. A failure
  // leaves everything done before it in place; a replacement whose vector the index would refuse
  // fails before it is applied, and so do all inserts when one of theirs would be refused.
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

  // --- multi-vector documents (multivec_ops.cc) ---
  // A multi-vector store keeps each document as a record whose vector is the document's
  // encoding (indexed under the inner product) plus its token vectors in the token storage, at
  // the record's slot. Single-vector writes are refused on such a store, so every record slot
  // has its token-storage entry.
  const MuveraEncoder* muvera_encoder() const {
    return muvera_encoder_ ? &*muvera_encoder_ : nullptr;
  }
  const MultiVecStorage* multivec_storage() const {
    return tokens_.storage ? &*tokens_.storage : nullptr;
  }
  // Stores a document of token vectors under `id` (replacing a live one); returns its slot.
  // Every check comes before anything is written, so a refused document changes nothing.
  Result<uint32_t> store(std::string id, const std::vector<std::vector<float>>& tokens,
                         std::optional<JsonValue> metadata);
  // The k best matches of a single-vector query (regular stores) or a token query
  // (multi-vector stores), ascending by distance; a multi-vector result's distance is the
  // negated MaxSim score (or negated encoding inner product without reranking).
  Result<std::vector<SearchResult>> query_with_options(const QueryData& query, size_t k,
                                                       const SearchOptions& options) const;
  // Whether searches should first build the index: none exists and more than 100 records live.
  bool needs_index_build() const { return !segments_ && records_.len() > 100; }
  // Whether a background merge has finished: installing it (exclusive access) spares every later
  // search the graphs it replaces. Writes install it themselves.
  bool merge_ready() const { return segments_ && segments_->merge_finished(); }
  // Installs a finished background merge, and starts the next one the merge policy asks for.
  void install_finished_merge() {
    if (segments_) segments_->poll_background_merge();
  }
  // Deletes the live identifiers among `ids`; unknown ones are skipped. Returns how many went.
  Result<size_t> delete_batch(std::span<const std::string> ids);
  // Waits for a running background merge and installs its result, so that no thread of the
  // store's own is left working (before the process forks).
  void finish_background_merge() {
    if (segments_) segments_->drain_pending_merge();
  }

  // --- sparse vectors (sparse_ops.cc) ---
  // A record may carry a sparse vector beside its dense one, in the sparse index at the record's
  // slot; the index follows the record through replacement, deletion, merging and compaction,
  // is saved whole at flush, and each acknowledged sparse write is logged with its record.
  const SparseIndex* sparse_index() const { return sparse_.index ? &*sparse_.index : nullptr; }
  // Creates the (empty) sparse index when absent; a persistent store runs the full checkpoint
  // then, so that the index exists after a crash too (no log entry records it). A checkpoint
  // that fails before the database file holds the index leaves the store without it.
  Result<void> enable_sparse();
  // Sets the sparse vector and the metadata (an empty object when none is given) of `id`; a new
  // identifier becomes a record whose dense vector is all zeros and is not indexed.
  Result<void> set_sparse(std::string id, const SparseVector& v, std::optional<JsonValue> metadata);
  // The ordinary dense write of `id`, plus its sparse vector, logged together.
  Result<void> set_hybrid_sparse(std::string id, std::vector<float> vector, const SparseVector& v,
                                 std::optional<JsonValue> metadata);
  // The k best records by dot product (distance = -score), optionally filtered.
  Result<std::vector<SearchResult>> sparse_search(const SparseVector& query, size_t k,
                                                  const MetadataFilter* filter) const;
  // Reciprocal rank fusion of a dense and a sparse search, weighted alpha and 1 - alpha
  // (distance = -fused score).
  Result<std::vector<SearchResult>> hybrid_sparse_search(std::span<const float> dense_query,
                                                         const SparseVector& sparse_query,
                                                         size_t k, float alpha,
                                                         const MetadataFilter* filter) const;
  // --- full-text and hybrid search (text_search.cc) ---
  bool has_text_search() const { return text_.index.has_value(); }
  // Creates the text index (in "text_index" below a persistent store's path, else in memory)
  // with a writer budget of `buffer_mb`, else the configured one, else 50; nothing when the
  // store already has one.
  Result<void> enable_text_search_with_config(std::optional<size_t> buffer_mb);
  // Queues `text` as the document of `id`, then writes the record as set() does.
  Result<uint32_t> set_with_text(std::string id, std::vector<float> vector, std::string_view text,
                                 std::optional<JsonValue> metadata);
  // Writes every item in order as set_with_text (an item with a text) or set (one without)
  // would, up to the first that either would refuse, whose error is returned after the items
  // before it are written. Their log entries are synced once, and their vectors are indexed
  // together after all of them are stored: as a batch of new identifiers would be (one new
  // frozen segment from kSmallBatchLimit on), and one by one as set() does below
  // kParallelInsertRun. Returns how many items were written.
  Result<size_t> set_batch_with_text(std::vector<TextItem> items);
  // The k best committed text matches of `query`, best first.
  Result<std::vector<TextHit>> search_text(std::string_view query, size_t k);
  // The vector and text rankings of a hybrid search: 2k candidates per side, 4k under a filter
  // (text hits then kept only for live records whose metadata matches).
  Result<HybridCandidates> fetch_hybrid_candidates(std::span<const float> query,
                                                   std::string_view text, size_t k,
                                                   const MetadataFilter* filter);
  // Both rankings fused by weighted reciprocal rank fusion (rank_fusion.h), at most k rows.
  Result<std::vector<HybridRow>> search_hybrid(std::span<const float> query, std::string_view text,
                                               size_t k, const MetadataFilter* filter,
                                               std::optional<float> alpha,
                                               std::optional<uint32_t> rrf_k);
  Result<std::vector<HybridSubscoreRow>> search_hybrid_with_subscores(
      std::span<const float> query, std::string_view text, size_t k, const MetadataFilter* filter,
      std::optional<float> alpha, std::optional<uint32_t> rrf_k);
  // --- edges (edge_ops.cc) ---
  // The edge store is created by the first edge write (or enable_edges, or an open that finds
  // stored or logged edges) and never removed. Each edge write of a persistent store is logged
  // and synced before it is applied; a batch with one sync. Until the next full checkpoint the
  // log is the only durable copy of those writes, so the light checkpoint turns into the full one
  // while any are pending.
  void enable_edges();
  // The edges, or an empty edge store when there is none: reads and traversals need no case of
  // their own for a store without edges.
  const EdgeStore& edges() const;
  size_t edge_count() const { return edges().edge_count(); }
  Result<void> add_edge(std::string from, std::string to, std::string edge_type, float weight,
                        std::optional<JsonValue> metadata);
  // An empty batch returns 0 without creating the edge store; a failing log write applies none.
  Result<size_t> add_edges(std::vector<Edge> edges);
  // The edge stays removed in memory when logging the removal fails.
  Result<bool> remove_edge(std::string_view from, std::string_view to, std::string_view edge_type);
  // The distinct given identifiers and their neighbours at depth 1, each once, in hash-set order.
  std::vector<std::string> expand(std::span<const std::string> ids, EdgeDirection direction,
                                  std::optional<std::string_view> edge_type) const;

 private:
  friend struct VectorStoreOptions;
  VectorStore() = default;

  // Filtered results: an exact scan of the matches when the planner (filtered_plan.h) finds it
  // cheaper, else the graph with a slot predicate (a bitmap from the metadata index when it can
  // answer, record evaluation otherwise), completed by the scan when the graph comes back short.
  Result<std::vector<SearchResult>> knn_search_filtered_core(std::span<const float> query,
                                                             size_t k, size_t ef,
                                                             const MetadataFilter& filter) const;
  // Unfiltered candidates, at most k, rescored with full-precision vectors when quantized.
  Result<std::vector<Hit>> knn_search_ef(std::span<const float> query, size_t k,
                                         size_t ef) const;
  // The k nearest live slots in the graphs passing `filter` (all live slots when null), with
  // exact distances on quantized stores (an oversampled fetch rescored). Errors carry the index
  // error's text. Requires an index.
  Result<std::vector<Hit>> graph_candidates(std::span<const float> query, size_t k, size_t ef,
                                            const GraphFilter* filter) const;

  SegmentConfig segment_config(size_t dimensions) const;
  // Fixes the dimension with the first vector, or checks a vector's length against it.
  Result<void> resolve_dimensions(size_t length);
  Result<void> create_index(size_t length);
  // Stores a new version of `id` (tombstoning the old one), indexes its vector when an index
  // exists and its metadata; returns the new slot.
  Result<uint32_t> replace_record(std::string id, std::vector<float> vector,
                                  std::optional<JsonValue> metadata);
  // replace_record without indexing the vector.
  Result<uint32_t> store_record(std::string id, std::vector<float> vector,
                                std::optional<JsonValue> metadata);
  // Inserts the vector of `slot` into the mutable segment.
  Result<void> index_vector(std::span<const float> vector, uint32_t slot);
  // Indexes the vectors of the given new slots in one parallel build.
  Result<void> index_new_records(std::span<const uint32_t> slots);
  // Inserts the vectors of the given new slots into the mutable segment together.
  Result<void> index_together(std::span<const uint32_t> slots);
  // Indexes the vectors of records just stored (an index exists) as set_batch indexes its new
  // identifiers; slots a later record of the same identifier replaced are left out.
  Result<void> index_stored(std::span<const uint32_t> slots);
  // The checks of set_with_text (`words` set) or set for `item`, against `dimensions` (0:
  // unknown); appends its log entries to `log` when it passes.
  Result<void> check_text_item(const TextItem& item, size_t dimensions,
                               std::optional<std::vector<std::string>>& words, LogBatch& log);
  // Stores and indexes the new identifiers of a small batch through the mutable segment; returns
  // `slots` followed by their slots.
  Result<std::vector<uint32_t>> insert_small_batch(std::vector<StoredItem> inserts,
                                                   std::vector<uint32_t> slots);
  void check_memory_pressure();
  // The body of set(), without the refusal of single vectors on multi-vector stores. A
  // multi-vector store passes the document's stored tokens, which are logged with the record; a
  // given sparse vector is stored at the record's slot and logged right after it, under the same
  // sync. `text` says what becomes of the record's document in the text index.
  Result<uint32_t> set_vector_record(std::string id, std::vector<float> vector,
                                     std::optional<JsonValue> metadata,
                                     std::span<const TokenSpan> tokens = {},
                                     const SparseVector* sparse = nullptr,
                                     TextOfWrite text = TextOfWrite::Dropped);
  // set(), with what becomes of the record's document said by `text`.
  Result<uint32_t> set_single(std::string id, std::vector<float> vector,
                              std::optional<JsonValue> metadata, TextOfWrite text);
  // Fails on a multi-vector store: its records must come with their token vectors.
  Result<void> refuse_single_vector_write() const;

  // Multi-vector operations (multivec_ops.cc).
  Result<uint32_t> store_multi_internal(std::string id, std::span<const TokenSpan> tokens,
                                        std::optional<JsonValue> metadata);
  Result<std::vector<SearchResult>> search_single_internal(std::span<const float> query,
                                                           size_t k,
                                                           const SearchOptions& options) const;
  Result<std::vector<SearchResult>> search_multi_internal(std::span<const TokenSpan> tokens,
                                                          size_t k,
                                                          const SearchOptions& options) const;
  Result<std::vector<SearchResult>> search_multi_approx(std::span<const TokenSpan> tokens,
                                                        size_t k) const;
  Result<std::vector<SearchResult>> search_multi_rerank(std::span<const TokenSpan> tokens,
                                                        size_t k, size_t factor) const;
  Result<std::vector<SearchResult>> search_multi_bruteforce(std::span<const TokenSpan> tokens,
                                                            size_t k) const;
  // The index search width of a multi-vector search fetching `fetch` candidates.
  size_t multi_vector_ef(size_t fetch) const;
  // The log entries of a record write (the document's tokens on a multi-vector store).
  LogBatch record_log(std::string_view id, std::span<const float> vector,
                      const std::optional<JsonValue>& metadata,
                      std::span<const TokenSpan> tokens = {});
  // For a logged write that keeps the record at `slot` where it is (new metadata alone): the
  // entry that keeps a sparse-only record sparse-only at replay, which moves the record to a new
  // slot (sparse_component.h); nothing for any other record.
  LogBatch sparse_standing_log(std::string_view id, uint32_t slot);
  // The k nearest live records by exhaustive scan, sparse-only records left out.
  std::vector<Hit> dense_scan(std::span<const float> query, size_t k) const;
  // The journal of this store's log (one that logs nothing for an in-memory store).
  Journal journal() { return Journal(storage_ ? &storage_->wal() : nullptr); }
  // The parts that travel with the records, in the order their hooks run.
  std::array<RecordComponent*, 4> components() { return {&tokens_, &sparse_, &text_, &edges_}; }
  std::array<const RecordComponent*, 4> components() const {
    return {&tokens_, &sparse_, &text_, &edges_};
  }
  // The live record `id` at `slot` was deleted: every component follows, logging what it drops
  // into `log` through `journal`.
  void remove_from_components(uint32_t slot, std::string_view id, const Journal& journal,
                              LogBatch& log);
  // Applies the logged entries at open (store_open.cc); every slot they touch joins `pending`.
  Result<void> replay_log(std::span<const WalEntry> entries, Roaring& pending);

  // Persistence of multi-vector documents (multivec_persistence.cc).
  // Recreates the encoder and the token storage from the stored configuration and payloads.
  Result<void> restore_multi_vector(const ConfigMap& config, const StoredPayloads& stored);
  // Applies a logged multi-vector document: its record (encoded again) and its tokens.
  Result<void> replay_multi_vector_insert(WalMultiVectorData document, Roaring& pending);
  // Brings the token storage to one entry per record slot: live records without tokens are
  // dropped (their slots join `pending`), entries beyond the last slot are discarded.
  void align_token_storage(Roaring& pending);
  // The encoder configuration, stored with the token payloads.
  void add_multi_vector_config(CheckpointOptions& options) const;
  // Fails, before anything changes, unless both stores are regular or both are multi-vector
  // stores with the same token dimension and configuration.
  Result<void> check_mergeable(const VectorStore& other) const;
  // Copies the live record `record` of `other` (at `slot` there) under `id`; returns its slot.
  Result<uint32_t> merge_record(const VectorStore& other, uint32_t slot, const Record& record,
                                std::string id);
  // Text search helpers (text_search.cc).
  Result<TextIndex> open_text_index(size_t buffer_mb) const;
  // The hybrid candidates after the dimension and text-index checks.
  Result<HybridCandidates> checked_hybrid_candidates(std::span<const float> query,
                                                     std::string_view text, size_t k,
                                                     const MetadataFilter* filter);
  // The metadata of `id`'s live record, or null (no record, or none stored).
  const JsonValue* live_metadata(std::string_view id) const;
  JsonValue live_metadata_or_empty(std::string_view id) const;

  // Persistence helpers (lifecycle.cc, store_open.cc).
  // The database file's header with the store's settings in it.
  VeskHeader header_with_settings() const;
  void copy_settings_to_header();
  // Notes the header and configuration of the database file just written or opened.
  void remember_file_settings();
  // Whether the files hold everything, so that a checkpoint would write nothing new: no record,
  // component or segment changed since the database file was written (or opened), the log is
  // empty and the file's header and configuration are what the store would write.
  bool files_current() const;
  // The database file's part of the full checkpoint (nothing without storage), after saving the
  // segment files when `save_index` (else they no longer count as matching the records).
  Result<void> write_checkpoint(bool save_index);
  // Tells every component that the log is about to be truncated; the first failure stops it.
  Result<void> prepare_log_truncation();
  // Writes the given changed slots into the vectors file (every slot when it does not exist yet
  // or is longer than the slots) and makes them durable.
  Result<void> write_vectors(const Roaring& dirty);
  // Whether the vectors file must be written afresh (and installed by a full checkpoint) rather
  // than updated in place: its slots were renumbered since, or it reaches beyond the last slot.
  bool vectors_need_rewrite() const;
  // Whether the light checkpoint must become the full one.
  bool light_checkpoint_refused() const;
  // The light checkpoint once a logged write left 10,000 or more entries in the log.
  Result<void> checkpoint_after_logged_write();
  // The stored field index with every pending slot re-indexed from its record, or an index
  // rebuilt from the records when none is stored or it does not read.
  void load_metadata_index(const std::optional<Bytes>& stored, const Roaring& pending);
  void rebuild_metadata_index();
  // The vector index at open (index_persistence.cc): the segments of the directory of
  // storage_path_ when their generation equals `generation` (plus the pending slots not in them
  // yet), otherwise one rebuilt from the records.
  Result<void> open_vector_index(uint64_t generation, const Roaring& pending);
  // The live slots that dense search covers and `segments` lack, ascending, when the segments
  // fit the records (see index_persistence.cc); nothing when they do not.
  std::optional<std::vector<uint32_t>> slots_missing_from(const SegmentManager& segments,
                                                          const Roaring& pending) const;
  // The segment part of the full checkpoint: saves the segments into their directory and
  // records the generation that the database file being written belongs with.
  Result<void> save_segments();
  // Whether the segment directory holds the index as it is and belongs with the database file:
  // saved since the index last changed, under the generation the file records.
  bool saved_segments_current() const;
  // For a checkpoint that rewrites the database file without saving the segments: the saved
  // directory no longer belongs with the records, so its generation stops matching.
  void disown_saved_segments();
  // Tells a persistent store's segment manager where its merge thread writes its results.
  void attach_segment_dir();

  RecordStore records_;
  std::optional<SegmentManager> segments_;
  MetadataIndex metadata_index_;
  std::optional<VeskFile> storage_;
  std::optional<std::string> storage_path_;
  std::vector<OpenDamage> open_damage_;
  bool pending_quantization_ = false;
  size_t hnsw_m_ = kDefaultM;
  size_t hnsw_ef_construction_ = kDefaultEfConstruction;
  size_t hnsw_ef_search_ = kDefaultEfSearch;
  Metric distance_metric_ = Metric::L2;
  std::optional<size_t> segment_capacity_;
  bool rescore_ = false;
  float oversample_ = kDefaultOversample;
  std::optional<size_t> max_memory_bytes_;
  float auto_compact_threshold_ = kDefaultAutoCompactThreshold;
  bool slots_renumbered_ = false;  // compacted since the vectors file was last written
  // The header and configuration the database file in place was written or opened with; absent
  // until this store wrote or opened one (a created file is written by the first flush).
  struct FileSettings {
    VeskHeader header;
    ConfigMap config;
    friend bool operator==(const FileSettings&, const FileSettings&) = default;
  };
  std::optional<FileSettings> file_settings_;
  bool files_left_to_parent_ = false;  // a forked child's copy (leave_files_to_parent)
  std::optional<MuveraEncoder> muvera_encoder_;  // present exactly for multi-vector stores
  std::optional<TextSearchConfig> text_search_config_;
  TokenComponent tokens_;
  SparseComponent sparse_;
  TextComponent text_;
  EdgeComponent edges_;
};

}  // namespace vesk
