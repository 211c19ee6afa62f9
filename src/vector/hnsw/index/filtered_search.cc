// HNSWIndex filtered search: the choice of strategy, post-filtering with geometric widening,
// and the filtered traversal with its exhaustive fallback.

#include <algorithm>

#include "vector/hnsw/acorn.h"
#include "vector/hnsw/index/hnsw_index.h"
#include "vector/hnsw/index/layer_search.h"
#include "vector/hnsw/index/metric_dispatch.h"
#include "vector/hnsw/index/query_distance.h"
#include "vector/hnsw/index/vector_checks.h"

namespace vesk {

namespace {

// Graphs searched post-filtered are asked for at least this many candidates (or all nodes).
constexpr size_t kMinPostFilterEf = 500;

// Nodes known to fail the predicate in the current query, per thread. Failing nodes are never
// marked visited, so the two-hop expansion asks about the same ones from every candidate next
// to them; remembering the answer spares a record read and a predicate call each time. Used
// only under the thread's QueryBuffersLease, which excludes re-entrant use.
thread_local VisitedList failing_nodes;

// Runs `body(distance, collector, buffers)` with the filtered collector and the distance type of
// the index's metric chosen once.
template <class Body>
auto with_filtered_layer_search(const NodeStorage& storage, const HNSWParams& params,
                                Metric metric, std::span<const float> query,
                                StridedVectors vectors, const SlotPredicate& predicate,
                                Body&& body) {
  QueryBuffersLease buffers;
  auto neighbors = [&storage](uint32_t n, size_t layer) {
    return storage.neighbors_at_level(n, layer);
  };
  VisitedList& failing = failing_nodes;
  failing.begin(storage.len());
  auto passes = [&](uint32_t n) {
    if (failing.is_visited(n)) return false;
    if (predicate(storage.slot(n))) return true;
    failing.test_and_mark(n);
    return false;
  };
  AcornCollector<decltype(neighbors), decltype(passes)> collector(neighbors, passes,
                                                                  storage.len(), params.m);
  return with_distance_type(metric, [&](auto d) {
    const QueryDistance<decltype(d)> distance(query, vectors);
    return body(distance, collector, *buffers);
  });
}

// Keeps the hits whose slot passes, in order, at most `k` of them.
void keep_passing(std::vector<GraphSearchResult>& hits, size_t k,
                  const SlotPredicate& predicate) {
  std::erase_if(hits, [&](const GraphSearchResult& hit) { return !predicate(hit.id); });
  if (hits.size() > k) hits.resize(k);
}

}  // namespace

HNSWResult<std::vector<GraphSearchResult>> HNSWIndex::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, const SlotPredicate& predicate,
    std::optional<FilterStrategy> strategy) const {
  const auto validation = validate_search_params(query, k, ef);
  if (!validation) return std::unexpected(validation.error());
  if (*validation == SearchValidation::Empty) return std::vector<GraphSearchResult>{};
  const float selectivity = estimate_selectivity(storage_, predicate);
  switch (strategy.value_or(choose_filter_strategy(len(), selectivity))) {
    case FilterStrategy::Acorn:
      return acorn_search(query, k, ef, predicate);
    case FilterStrategy::PostFilter:
      break;
  }
  return post_filtered_search(query, k, ef, selectivity, predicate);
}

HNSWResult<std::vector<GraphSearchResult>> HNSWIndex::post_filtered_search(
    std::span<const float> query, size_t k, size_t ef, float selectivity,
    const SlotPredicate& predicate) const {
  const size_t n = len();
  size_t want = post_filter_request(k, selectivity);
  size_t fetch = std::min(n, want);
  auto hits = search(query, fetch, std::max({fetch, ef, std::min(n, kMinPostFilterEf)}));
  if (!hits) return hits;
  keep_passing(*hits, k, predicate);
  while (want < n && hits->size() < k) {
    want = 2 * fetch;
    fetch = std::min(n, want);
    hits = search(query, fetch, fetch);
    if (!hits) return hits;
    keep_passing(*hits, k, predicate);
  }
  return hits;
}

HNSWResult<std::vector<GraphSearchResult>> HNSWIndex::acorn_search(
    std::span<const float> query, size_t k, size_t ef, const SlotPredicate& predicate) const {
  if (!entry_point_) return std::unexpected(HNSWError::EmptyIndex{});
  const auto vectors = distance_vectors();
  if (!vectors) return std::unexpected(vectors.error());
  const uint32_t entry = *entry_point_;
  const size_t top = storage_.level(entry);
  const size_t ef_layer0 = std::max(k, ef);
  auto hits = with_filtered_layer_search(
      storage_, params_, distance_fn_, query, *vectors, predicate,
      [&](const auto& distance, auto& collector, QueryBuffers& buffers) {
        auto& current = buffers.layer_entries;
        current.assign(1, entry);
        // A layer without a reachable match keeps the previous entry points.
        for (size_t layer = top; layer > 0; --layer) {
          search_layer_into(distance, collector, current, 1, layer, buffers);
          if (!buffers.results.empty()) assign_node_ids(buffers.results, current);
        }
        search_layer_into(distance, collector, current, ef_layer0, 0, buffers);
        std::vector<GraphSearchResult> found;
        found.reserve(std::min(k, buffers.results.size()));
        for (const Candidate& c : buffers.results) {
          if (found.size() == k) break;
          found.push_back(
              {storage_.slot(c.node_id), distance_fn_.comparison_to_actual(c.distance)});
        }
        return found;
      });
  if (hits.size() == k) return hits;
  // Fewer than k matches were reachable through matching and two-hop paths: only a search of
  // every node can tell whether more exist.
  auto all = search(query, len(), len());
  if (!all) return all;
  keep_passing(*all, k, predicate);
  return all;
}

HNSWResult<std::vector<Candidate>> HNSWIndex::search_layer_with_filter(
    std::span<const float> query, std::span<const uint32_t> entry_points, size_t ef,
    size_t layer, const SlotPredicate& predicate) const {
  if (auto checked = check_vector(query, storage_.dimensions()); !checked) {
    return std::unexpected(checked.error());
  }
  const auto vectors = distance_vectors();
  if (!vectors) return std::unexpected(vectors.error());
  return with_filtered_layer_search(
      storage_, params_, distance_fn_, query, *vectors, predicate,
      [&](const auto& distance, auto& collector, QueryBuffers& buffers) {
        search_layer_into(distance, collector, entry_points, ef, layer, buffers);
        return std::vector<Candidate>(buffers.results);
      });
}

}  // namespace vesk
