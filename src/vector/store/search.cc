// Searches of VectorStore: the graph search with liveness and filter predicates and rescoring,
// the planner that answers a filtered search by an exact scan when that is cheaper, the
// exhaustive fallbacks, the distance cut-off, and batch search on the worker pool.
//
// Every search returns min(k, qualifying live records) results when the graph reaches them:
// dead slots still in the graphs guide the traversal but are never collected, and a filtered
// graph search that comes back short of the known number of matches is answered by a scan.
#include <algorithm>
#include <cmath>
#include <variant>

#include <tbb/parallel_for.h>

#include "common/str_cat.h"
#include "vector/hnsw/error_conversion.h"
#include "vector/metadata/default_metadata.h"
#include "vector/store/candidates.h"
#include "vector/store/filtered_plan.h"
#include "vector/store/slot_filters.h"
#include "vector/store/vector_store.h"

namespace vesk {

namespace {

// Records whose filter evaluation estimates a selectivity when the index cannot list matches.
constexpr uint32_t kSelectivitySamples = 100;

void apply_max_distance(std::vector<SearchResult>& results, std::optional<float> max_distance) {
  if (!max_distance) return;
  std::erase_if(results, [&](const SearchResult& r) { return !(r.distance <= *max_distance); });
}

size_t graphs_with_nodes(const SegmentManager& segments) {
  size_t graphs = segments.mutable_len() > 0 ? 1 : 0;
  for (const auto& segment : segments.frozen_segments()) graphs += segment->is_empty() ? 0 : 1;
  return graphs;
}

// Live matches estimated from one live record in each of up to 100 equal strata of the slots:
// the first live one at or after (cyclically, within the stratum) a position that varies from
// stratum to stratum, so that metadata periodic in the slot (every 100th record, say) is not
// mistaken for metadata that all or no records hold.
template <class Accept>
size_t estimate_matches(const RecordStore& records, Accept&& accept) {
  const uint32_t slots = records.slot_count();
  const uint32_t samples = std::min(slots, kSelectivitySamples);
  if (samples == 0) return 0;
  const uint32_t stratum = slots / samples;
  size_t evaluated = 0, passing = 0;
  for (uint32_t i = 0; i < samples; ++i) {
    // Fibonacci hashing of the stratum number picks the position inside it.
    const uint32_t offset = static_cast<uint32_t>((i * 0x9E3779B97F4A7C15ull) >> 40) % stratum;
    for (uint32_t step = 0; step < stratum; ++step) {
      const uint32_t slot = i * stratum + (offset + step) % stratum;
      const Record* record = records.get_by_slot(slot);
      if (!record) continue;
      ++evaluated;
      passing += accept(slot, *record) ? 1 : 0;
      break;
    }
  }
  if (evaluated == 0) return 0;
  return records.len() * passing / evaluated;
}

Result<void> check_query_length(const RecordStore& records, std::span<const float> query) {
  // A store whose dimension is still unknown holds nothing, so any query finds nothing.
  if (records.dimensions() == 0 || query.size() == records.dimensions()) return {};
  return Fail(ErrorCode::InvalidArgument, str_cat("Query dimension mismatch: expected ", records.dimensions(), ", got ",
                      query.size()));
}

}  // namespace

Result<std::vector<Hit>> VectorStore::graph_candidates(std::span<const float> query, size_t k,
                                                       size_t ef, const GraphFilter* filter) const {
  const bool rescoring = pending_quantization_ && rescore_;
  size_t fetch = k;
  if (rescoring) {
    const float wanted = std::ceil(oversample_ * static_cast<float>(k));
    if (wanted > static_cast<float>(k)) fetch = static_cast<size_t>(wanted);
  }
  // The graph requires ef >= its k.
  const size_t width = std::max(ef, fetch);
  // Dead slots of replaced and deleted records stay in the graphs, and so do the nodes of records
  // that compaction dropped until a merge leaves them out: they may guide the traversal but must
  // not take the place of live results. Their share does not narrow the walk (selectivity 1): an
  // unfiltered search keeps ef live nodes, however many dead ones its graphs still hold.
  const GraphFilter live{LiveSlots{&records_}, 1.0f};
  if (!filter && (records_.deleted_count() > 0 || segments_->dropped_count() > 0)) filter = &live;
  auto hits = filter ? std::visit(
                           [&](const auto& passes) {
                             return segments_->search_with_filter(query, fetch, width, passes,
                                                                  filter->selectivity);
                           },
                           filter->passes)
                     : segments_->search(query, fetch, width);
  if (!hits) return std::unexpected(to_error(hits.error()));
  if (!rescoring) return std::move(*hits);
  return rescore_results(records_, *hits, query, k, distance_metric_);
}

Result<std::vector<Hit>> VectorStore::knn_search_ef(std::span<const float> query, size_t k,
                                                    size_t ef) const {
  if (auto checked = check_query_length(records_, query); !checked) {
    return std::unexpected(checked.error());
  }
  std::vector<Hit> candidates;
  if (segments_ && !segments_->is_empty()) {
    auto found = graph_candidates(query, k, ef, nullptr);
    if (!found) {
      return std::unexpected(Error(str_cat("Segment search failed: ", found.error().message()),
                                   found.error()));
    }
    candidates = std::move(*found);
  }
  if (candidates.empty() && !records_.is_empty()) candidates = dense_scan(query, k);
  return candidates;
}

std::vector<Hit> VectorStore::dense_scan(std::span<const float> query, size_t k) const {
  return brute_force_scan(records_, query, k, distance_metric_, [&](uint32_t slot, const Record&) {
    return !sparse_.is_sparse_only(slot);
  });
}

Result<std::vector<SearchResult>> VectorStore::knn_search_filtered_core(
    std::span<const float> query, size_t k, size_t ef, const MetadataFilter& filter) const {
  // A range is counted and tested slot by slot; its slots are listed only if the scan needs them,
  // or to take out the sparse-only records, which no dense search returns.
  std::optional<IndexedRange> range = filter.indexed_range(metadata_index_);
  std::optional<Roaring> bitmap;
  if (range && sparse_.has_sparse_only()) {
    bitmap = range->slots();
    range.reset();
  } else if (!range) {
    bitmap = filter.evaluate_bitmap(metadata_index_);
  }
  if (bitmap) sparse_.exclude_sparse_only(*bitmap);
  const bool listed = range || bitmap;
  auto accept = [&](uint32_t slot, const Record& record) {
    if (range) return range->contains(slot);
    if (bitmap) return bitmap->contains(slot);
    return !sparse_.is_sparse_only(slot) &&
           filter.matches(record.metadata ? *record.metadata : DEFAULT_METADATA());
  };
  const size_t matches = range    ? range->count()
                         : bitmap ? bitmap->cardinality()
                                  : estimate_matches(records_, accept);
  if (segments_ && !segments_->is_empty()) {
    const FilteredSearchShape shape{matches, records_.len(), segments_->len(),
                                    graphs_with_nodes(*segments_), k, ef, listed};
    const FilteredPlan plan = plan_filtered_search(shape);
    if (plan.route == FilteredRoute::Graph) {
      const bool any_dead = records_.deleted_count() > 0;
      const GraphFilter graph_filter{
          range    ? SlotFilter(ListedSlots<IndexedRange>{&*range, &records_, any_dead})
          : bitmap ? SlotFilter(ListedSlots<Roaring>{&*bitmap, &records_, any_dead})
                   : SlotFilter(MatchingSlots{&records_, &filter}),
          plan.selectivity};
      auto found = graph_candidates(query, k, ef, &graph_filter);
      if (!found) return std::unexpected(found.error());
      std::vector<SearchResult> results = slots_to_search_results(records_, *found);
      // Short of the listed matches (or of k, when they are not listed): the graph did not reach
      // them all, and the scan below finds them.
      if (results.size() >= (listed ? std::min(k, matches) : k)) return results;
    }
  }
  // The exhaustive scan reads vectors of the store's length only.
  if (auto checked = check_query_length(records_, query); !checked) {
    return std::unexpected(checked.error());
  }
  if (range) bitmap = range->slots();
  if (bitmap) {
    return slots_to_search_results(records_,
                                   brute_force_slots(records_, query, k, distance_metric_, *bitmap));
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
      results = slots_to_search_results(records_, dense_scan(query, k));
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
