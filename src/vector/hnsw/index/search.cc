// HNSWIndex search: parameter validation, layer search and the top-level k-NN descent.

#include <algorithm>

#include "vector/hnsw/index/hnsw_index.h"
#include "vector/hnsw/index/layer_search.h"
#include "distance/metric_dispatch.h"
#include "vector/hnsw/index/query_distance.h"
#include "vector/hnsw/index/vector_checks.h"

namespace vesk {

namespace {

// Runs `body(distance, collector, buffers)` with the distance type of `metric` chosen once.
template <class Body>
auto with_layer_search(const NodeStorage& storage, Metric metric, std::span<const float> query,
                       StridedVectors vectors, Body&& body) {
  // The lease holds this call's scratch, including the results list; each body builds its return
  // value from `buffers` while the lease is still held.
  QueryBuffersLease buffers;
  // The collector reads neighbour lists straight from the node storage, at any layer.
  auto neighbors = [&storage](uint32_t n, size_t layer) {
    return storage.neighbors_at_level(n, layer);
  };
  // Upper lists sit in a map, whose lookup would cost what the hint saves.
  auto prefetch_list = [&storage](uint32_t n, size_t layer) {
    // Only level-0 lists get a prefetch hint; for upper layers this does nothing.
    if (layer == 0) storage.prefetch_neighbors(n);
  };
  // The collector covers all storage.len() nodes, with the AllNodes filter and the prefetch hint
  // above.
  StandardCollector<decltype(neighbors), AllNodes, decltype(prefetch_list)> collector(
      neighbors, storage.len(), AllNodes{}, prefetch_list);
  // The metric is dispatched here once. The generic lambda then receives a distance-type value, so
  // QueryDistance and the body are compiled for each metric without a per-distance branch.
  return with_distance_type(metric, [&](auto d) {
    // The default precision is Estimated, so over trained SQ8 storage the search navigates by SQ8
    // estimates.
    const QueryDistance<decltype(d)> distance(query, vectors);
    return body(distance, collector, *buffers);
  });
}

}  // namespace

// Checks run in a fixed order: search parameters, then the query vector, then emptiness. For
// example, k=10 with ef=5 fails with InvalidSearchParams even on an empty graph, and a malformed
// query is rejected before the graph is found to be empty.
HNSWResult<SearchValidation> HNSWIndex::validate_search_params(std::span<const float> query,
                                                               size_t k, size_t ef) const {
  if (k == 0 || ef < k) return std::unexpected(HNSWError::InvalidSearchParams{k, ef});
  if (auto checked = check_vector(query, storage_.dimensions()); !checked) {
    return std::unexpected(checked.error());
  }
  // Empty is a successful outcome, and search answers it with no hits.
  if (storage_.len() == 0 || !entry_point_) return SearchValidation::Empty;
  return SearchValidation::Continue;
}

// Unlike search(), this checks only the query and applies no k or ef rule.
HNSWResult<std::vector<Candidate>> HNSWIndex::search_layer(
    std::span<const float> query, std::span<const uint32_t> entry_points, size_t ef,
    size_t layer) const {
  if (auto checked = check_vector(query, storage_.dimensions()); !checked) {
    return std::unexpected(checked.error());
  }
  const auto vectors = distance_vectors();
  // An error in getting the vectors to compute distances on is passed to the caller as it is.
  if (!vectors) return std::unexpected(vectors.error());
  return with_layer_search(storage_, distance_fn_, query, *vectors,
                           [&](const auto& distance, auto& collector, QueryBuffers& buffers) {
                             search_layer_into(distance, collector, entry_points, ef, layer,
                                               buffers);
                             return std::vector<Candidate>(buffers.results);
                           });
}

// The hits are the first min(k, found.size()) candidates. Each one maps its node id to its store
// slot and turns the comparison distance back into the metric's reported distance.
std::vector<Hit> HNSWIndex::to_hits(std::span<const Candidate> found, size_t k) const {
  std::vector<Hit> hits;
  hits.reserve(std::min(k, found.size()));
  for (const Candidate& c : found.first(std::min(k, found.size()))) {
    hits.push_back({storage_.slot(c.node_id), distance_fn_.comparison_to_actual(c.distance)});
  }
  return hits;
}

HNSWResult<std::vector<Hit>> HNSWIndex::search(std::span<const float> query, size_t k,
                                               size_t ef) const {
  const auto validation = validate_search_params(query, k, ef);
  if (!validation) return std::unexpected(validation.error());
  if (*validation == SearchValidation::Empty) return std::vector<Hit>{};
  const auto vectors = distance_vectors();
  if (!vectors) return std::unexpected(vectors.error());

  const uint32_t entry = *entry_point_;
  // The descent starts at the entry point's own level, read from its record.
  const size_t top = storage_.level(entry);
  // Validation has already made ef >= k, so this is ef. For example, k=10 and ef=40 give a level-0
  // beam of 40.
  const size_t ef_layer0 = std::max(k, ef);
  return with_layer_search(
      storage_, distance_fn_, query, *vectors,
      [&](const auto& distance, auto& collector, QueryBuffers& buffers) {
        auto& current = buffers.layer_entries;
        // The descent begins from the single entry point.
        current.assign(1, entry);
        // This walks down from `top` toward layer 0 and leaves in `current` the entries the
        // level-0 search starts from.
        descend_layers(distance, collector, top, 0, current, buffers);
        search_layer_into(distance, collector, current, ef_layer0, 0, buffers);
        // The level-0 results are cut to k and converted while the buffers are still leased.
        return to_hits(buffers.results, k);
      });
}

}  // namespace vesk
