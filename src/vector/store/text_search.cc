// Full-text and hybrid search of a VectorStore.
//
// The text index addresses documents by identifier and is optional: it exists once text search
// has been enabled, and stays for the store's life. Text written through the store is queued in
// the index and becomes searchable when the store flushes (which commits the index).
#include "vector/store/text_search.h"

#include <algorithm>

#include "common/str_cat.h"
#include "vector/store/vector_store.h"

namespace vesk {

namespace {

// Candidates per side: twice k, or four times k when a filter will drop some.
size_t candidate_count(size_t k, bool filtered) { return (filtered ? 4 : 2) * k; }

}  // namespace

// A persistent store opens the index in the directory text_index_dir_for derives from its path; a
// store without a path gets one in memory. Both use the given writer budget.
Result<TextIndex> VectorStore::open_text_index(size_t buffer_mb) const {
  const TextSearchConfig config{buffer_mb};
  if (storage_path_) return TextIndex::open_with_config(text_index_dir_for(*storage_path_), config);
  return TextIndex::open_in_memory_with_config(config);
}

Result<void> VectorStore::enable_text_search_with_config(std::optional<size_t> buffer_mb) {
  // An existing index is kept as it is, even when buffer_mb differs from its budget, and the call
  // succeeds without reopening it.
  if (text_.index) return {};
  // The budget is the argument, else the writer budget of the configuration given at build, else
  // the default. For example, nullopt on a store built with a 64 MB configuration opens with 64.
  const size_t budget = buffer_mb.value_or(
      text_search_config_ ? text_search_config_->writer_buffer_mb : kDefaultTextWriterBufferMb);
  auto index = open_text_index(budget);
  // On failure text_.index stays empty, so has_text_search() stays false and a later call can try
  // again.
  if (!index) return std::unexpected(index.error());
  text_.index.emplace(std::move(*index));
  return {};
}

Result<uint32_t> VectorStore::set_with_text(std::string id, std::vector<float> vector,
                                            std::string_view text,
                                            std::optional<JsonValue> metadata) {
  // This is checked first so that nothing is queued or stored on a store without an index.
  if (!text_.index) return Fail(ErrorCode::InvalidArgument, kTextSearchNotEnabled);
  // The text is queued before the record is written, and a queuing failure returns before
  // set_single, so no record is written without its document.
  if (auto queued = text_.index->index_document(id, text); !queued) {
    return std::unexpected(queued.error());
  }
  // The write keeps the document just queued.
  return set_single(std::move(id), std::move(vector), std::move(metadata), TextOfWrite::Kept);
}

Result<std::vector<TextHit>> VectorStore::search_text(std::string_view query, size_t k) {
  if (!text_.index) return Fail(ErrorCode::InvalidArgument, kTextSearchNotEnabled);
  return text_.index->search(query, k);
}

const JsonValue* VectorStore::live_metadata(std::string_view id) const {
  const Record* record = records_.get(id);
  // This is null both for an identifier with no live record and for a record stored without
  // metadata. The filter below treats both as not matching.
  return record && record->metadata ? &*record->metadata : nullptr;
}

Result<HybridCandidates> VectorStore::fetch_hybrid_candidates(std::span<const float> query,
                                                              std::string_view text, size_t k,
                                                              const MetadataFilter* filter) {
  // For example, k = 10 fetches 20 candidates per side, or 40 with a filter, because filtering
  // drops text hits only after they are fetched.
  const size_t n = candidate_count(k, filter != nullptr);
  SearchOptions options;
  // The search width never falls below the number of candidates asked for: with ef_search 50 and n
  // 80, ef becomes 80.
  options.ef = std::max(hnsw_ef_search_, n);
  // The vector side is filtered inside the search, and the text side is filtered in the loop
  // below.
  options.filter = filter;
  auto nearest = search_with_options(query, n, options);
  if (!nearest) return std::unexpected(nearest.error());
  HybridCandidates candidates;
  for (SearchResult& hit : *nearest) candidates.vector_list.emplace_back(std::move(hit.id), hit.distance);

  // Through checked_hybrid_candidates the index is known to exist. A direct caller without one
  // gets the not-enabled error here, after the vector search has already run.
  auto matches = search_text(text, n);
  if (!matches) return std::unexpected(matches.error());
  for (TextHit& hit : *matches) {
    if (filter) {
      // Only hits of live records whose metadata matches; records without metadata never do.
      const JsonValue* metadata = live_metadata(hit.first);
      // Hits of deleted records also drop out here, because live_metadata finds no record. Without
      // a filter they stay in the list.
      if (!metadata || !filter->matches(*metadata)) continue;
    }
    // The kept hits stay in the index's best-first order, so the text list can hold fewer than n
    // entries.
    candidates.text_list.push_back(std::move(hit));
  }
  return candidates;
}

Result<HybridCandidates> VectorStore::checked_hybrid_candidates(std::span<const float> query,
                                                                std::string_view text, size_t k,
                                                                const MetadataFilter* filter) {
  // For example, a 3-element query on a 4-dimension store fails with "Query vector dimension 3
  // does not match store dimension 4", whether or not text search is enabled.
  if (query.size() != dimensions()) {
    return Fail(ErrorCode::InvalidArgument, str_cat("Query vector dimension ", query.size(),
                        " does not match store dimension ", dimensions()));
  }
  if (!text_.index) return Fail(ErrorCode::InvalidArgument, kTextSearchNotEnabled);
  return fetch_hybrid_candidates(query, text, k, filter);
}

JsonValue VectorStore::live_metadata_or_empty(std::string_view id) const {
  const JsonValue* metadata = live_metadata(id);
  // The rows own a copy of the metadata; an identifier whose record is gone or has no metadata
  // gets an empty object.
  return metadata ? *metadata : JsonValue::empty_object();
}

Result<std::vector<HybridRow>> VectorStore::search_hybrid(std::span<const float> query,
                                                          std::string_view text, size_t k,
                                                          const MetadataFilter* filter,
                                                          std::optional<float> alpha,
                                                          std::optional<uint32_t> rrf_k) {
  // Any error from the checks or from either search is returned unchanged, and no rows are
  // returned with it.
  auto candidates = checked_hybrid_candidates(query, text, k, filter);
  if (!candidates) return std::unexpected(candidates.error());
  std::vector<HybridRow> rows;
  // alpha and rrf_k are passed on unresolved, so their defaults are those of the fusion function,
  // which also limits the output to k rows.
  for (auto& [id, score] : weighted_reciprocal_rank_fusion(
           candidates->vector_list, candidates->text_list, k, alpha, rrf_k)) {
    // Metadata is looked up only for the fused rows, not for every candidate.
    JsonValue metadata = live_metadata_or_empty(id);
    rows.push_back({std::move(id), score, std::move(metadata)});
  }
  return rows;
}

Result<std::vector<HybridSubscoreRow>> VectorStore::search_hybrid_with_subscores(
    std::span<const float> query, std::string_view text, size_t k, const MetadataFilter* filter,
    std::optional<float> alpha, std::optional<uint32_t> rrf_k) {
  auto candidates = checked_hybrid_candidates(query, text, k, filter);
  if (!candidates) return std::unexpected(candidates.error());
  std::vector<HybridSubscoreRow> rows;
  // This works like search_hybrid, except that each row keeps the whole fusion result with its
  // per-list subscores instead of just the fused score.
  for (HybridResult& result : weighted_reciprocal_rank_fusion_with_subscores(
           candidates->vector_list, candidates->text_list, k, alpha, rrf_k)) {
    JsonValue metadata = live_metadata_or_empty(result.id);
    rows.push_back({std::move(result), std::move(metadata)});
  }
  return rows;
}

}  // namespace vesk
