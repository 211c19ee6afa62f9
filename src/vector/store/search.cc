// Searches of VectorStore: the unfiltered path with rescoring and the exhaustive fallback, the
// distance cut-off, and batch search on the worker pool.
#include <algorithm>
#include <cmath>

#include <tbb/parallel_for.h>

#include "common/str_cat.h"
#include "vector/metadata/default_metadata.h"
#include "vector/store/candidates.h"
#include "vector/store/vector_store.h"

namespace vesk {

namespace {

void apply_max_distance(std::vector<SearchResult>& results, std::optional<float> max_distance) {
  if (!max_distance) return;
  std::erase_if(results, [&](const SearchResult& r) { return !(r.distance <= *max_distance); });
}

}  // namespace

Result<std::vector<SlotDistance>> VectorStore::knn_search_ef(std::span<const float> query, size_t k,
                                                             size_t ef) const {
  // A store whose dimension is still unknown holds nothing, so any query finds nothing.
  if (records_.dimensions() != 0 && query.size() != records_.dimensions()) {
    return Fail(str_cat("Query dimension mismatch: expected ", records_.dimensions(), ", got ",
                        query.size()));
  }
  const bool rescoring = pending_quantization_ && rescore_;
  size_t fetch = k;
  if (rescoring) {
    const float wanted = std::ceil(oversample_ * static_cast<float>(k));
    if (wanted > static_cast<float>(k)) fetch = static_cast<size_t>(wanted);
  }
  std::vector<SlotDistance> candidates;
  if (segments_ && !segments_->is_empty()) {
    // The graph requires ef >= its k.
    auto hits = segments_->search(query, fetch, std::max(ef, fetch));
    if (!hits) return Fail(str_cat("Segment search failed: ", hits.error().display()));
    candidates.reserve(hits->size());
    for (const SegmentSearchResult& hit : *hits) candidates.push_back({hit.slot, hit.distance});
  }
  if (candidates.empty() && !records_.is_empty()) {
    candidates = brute_force_search(records_, query, fetch, distance_metric_);
  }
  if (!rescoring) return candidates;
  return rescore_results(records_, candidates, query, k, distance_metric_);
}

Result<std::vector<SearchResult>> VectorStore::knn_search_filtered_core(
    std::span<const float> query, size_t k, size_t ef, const MetadataFilter& filter) const {
  const std::optional<Roaring> bitmap = filter.evaluate_bitmap(metadata_index_);
  auto accept = [&](uint32_t slot, const Record& record) {
    if (bitmap) return bitmap->contains(slot);
    return filter.matches(record.metadata ? *record.metadata : DEFAULT_METADATA());
  };
  if (segments_ && !segments_->is_empty()) {
    const SlotPredicate predicate = [&](uint32_t slot) {
      const Record* record = records_.get_by_slot(slot);
      return record != nullptr && accept(slot, *record);
    };
    auto hits = segments_->search_with_filter(query, k, ef, predicate);
    if (!hits) return Fail(hits.error().display());
    std::vector<SlotDistance> candidates;
    candidates.reserve(hits->size());
    for (const SegmentSearchResult& hit : *hits) candidates.push_back({hit.slot, hit.distance});
    std::vector<SearchResult> results = slots_to_search_results(records_, candidates);
    if (!results.empty()) return results;
  }
  // The exhaustive scan reads vectors of the store's length only.
  if (records_.dimensions() != 0 && query.size() != records_.dimensions()) {
    return Fail(str_cat("Query dimension mismatch: expected ", records_.dimensions(), ", got ",
                        query.size()));
  }
  return slots_to_search_results(
      records_, brute_force_scan(records_, query, k, distance_metric_, accept));
}

Result<std::vector<SearchResult>> VectorStore::search_with_options(
    std::span<const float> query, size_t k, const SearchOptions& options) const {
  const size_t ef = compute_effective_ef(options.ef.value_or(hnsw_ef_search_), k);
  std::vector<SearchResult> results;
  if (options.filter) {
    auto filtered = knn_search_filtered_core(query, k, ef, *options.filter);
    if (!filtered) return filtered;
    results = std::move(*filtered);
  } else {
    auto candidates = knn_search_ef(query, k, ef);
    if (!candidates) return std::unexpected(candidates.error());
    results = slots_to_search_results(records_, *candidates);
    if (results.empty() && !records_.is_empty()) {
      results = slots_to_search_results(records_,
                                        brute_force_search(records_, query, k, distance_metric_));
    }
  }
  apply_max_distance(results, options.max_distance);
  return results;
}

std::vector<Result<std::vector<SearchResult>>> VectorStore::search_batch_with_filter(
    std::span<const std::vector<float>> queries, size_t k, const SearchOptions& options) const {
  std::vector<Result<std::vector<SearchResult>>> outcomes(queries.size(),
                                                          std::vector<SearchResult>{});
  tbb::parallel_for(size_t{0}, queries.size(), [&](size_t i) {
    outcomes[i] = search_with_options(queries[i], k, options);
  });
  return outcomes;
}

}  // namespace vesk
