// HNSWIndex filtered search: the choice of strategy, the traversal that keeps only passing
// nodes, and the two-hop filtered traversal with its fallback.
//
// Both strategies descend the upper layers as an unfiltered search does: on a sparse upper layer
// a selective predicate leaves few or no matches to steer by, while the unfiltered descent lands
// near the query, where layer 0 then looks for matches.

#include <algorithm>

#include "vector/hnsw/acorn.h"
#include "vector/hnsw/index/hnsw_index.h"
#include "vector/hnsw/index/keeping_search.h"
#include "vector/hnsw/index/layer_search.h"
#include "distance/metric_dispatch.h"
#include "vector/hnsw/index/query_distance.h"
#include "vector/hnsw/index/vector_checks.h"

namespace vesk {

namespace {

// Merges the ascending list `extra` into the ascending list `results`, keeping each node once.
void merge_unique(const std::vector<Candidate>& extra, std::vector<Candidate>& results) {
  std::vector<Candidate> merged;
  merged.reserve(extra.size() + results.size());
  std::merge(extra.begin(), extra.end(), results.begin(), results.end(),
             std::back_inserter(merged));
  merged.erase(std::unique(merged.begin(), merged.end(),
                           [](const Candidate& a, const Candidate& b) {
                             return a.node_id == b.node_id;
                           }),
               merged.end());
  results = std::move(merged);
}

// Nodes known to fail the predicate in the current query, per thread. Failing nodes are never
// marked visited, so the two-hop expansion asks about the same ones from every candidate next
// to them; remembering the answer spares a record read and a predicate call each time. Used
// only under the thread's QueryBuffersLease, which excludes re-entrant use. The walk that keeps
// passing nodes offers each node once, so it asks the predicate directly: remembering would only
// add a write per failing node to a list as large as the graph.
thread_local VisitedList failing_nodes;

// The collectors and node test of one filtered search, under the thread's buffers.
template <class Plain, class Acorn, class Keeps>
struct FilteredSearchParts {
  Plain& plain;  // gathers every unvisited neighbour
  Acorn& acorn;  // gathers passing nodes, crossing failing ones by two hops
  const Keeps& keeps;  // tests a node offered to the walk that keeps passing nodes
  QueryBuffers& buffers;
};

// Runs `body(distance, parts)` with the collectors of a filtered search and the distance type
// of the index's metric chosen once.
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
  auto keeps = [&](uint32_t n) { return predicate(storage.slot(n)); };
  StandardCollector<decltype(neighbors)> plain(neighbors, storage.len());
  AcornCollector<decltype(neighbors), decltype(passes)> acorn(neighbors, passes, storage.len(),
                                                              params.m);
  FilteredSearchParts<decltype(plain), decltype(acorn), decltype(keeps)> parts{plain, acorn,
                                                                               keeps, *buffers};
  return with_distance_type(metric, [&](auto d) {
    const QueryDistance<decltype(d)> distance(query, vectors);
    return body(distance, parts);
  });
}

}  // namespace

HNSWResult<std::vector<GraphSearchResult>> HNSWIndex::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, const SlotPredicate& predicate,
    std::optional<FilterStrategy> strategy) const {
  const auto validation = validate_search_params(query, k, ef);
  if (!validation) return std::unexpected(validation.error());
  if (*validation == SearchValidation::Empty) return std::vector<GraphSearchResult>{};
  const auto vectors = distance_vectors();
  if (!vectors) return std::unexpected(vectors.error());
  const float selectivity = estimate_selectivity(storage_, predicate);
  const FilterStrategy chosen = strategy.value_or(choose_filter_strategy(len(), selectivity));
  const uint32_t entry = *entry_point_;
  const size_t top = storage_.level(entry);
  const size_t ef_layer0 = std::max(k, ef);
  const size_t kept = kept_width(k, ef, selectivity);
  return with_filtered_layer_search(
      storage_, params_, distance_fn_, query, *vectors, predicate,
      [&](const auto& distance, auto& parts) {
        auto& current = parts.buffers.layer_entries;
        current.assign(1, entry);
        descend_layers(distance, parts.plain, top, 0, current, parts.buffers);
        if (chosen == FilterStrategy::Acorn) {
          search_layer_into(distance, parts.acorn, current, ef_layer0, 0, parts.buffers);
          // Matches this rare sit in small islands that two-hop paths may not connect, so the
          // two-hop traversal can return k matches while nearer ones lie elsewhere. The walk
          // that passes through every node reaches those; the answer is the union of both.
          std::vector<Candidate> two_hop = std::move(parts.buffers.results);
          search_layer_keeping_into(distance, parts.plain, current, kept, 0, parts.keeps,
                                    parts.buffers);
          merge_unique(two_hop, parts.buffers.results);
        } else {
          search_layer_keeping_into(distance, parts.plain, current, kept, 0, parts.keeps,
                                    parts.buffers);
        }
        std::vector<GraphSearchResult> found;
        found.reserve(std::min(k, parts.buffers.results.size()));
        for (const Candidate& c : parts.buffers.results) {
          if (found.size() == k) break;
          found.push_back(
              {storage_.slot(c.node_id), distance_fn_.comparison_to_actual(c.distance)});
        }
        return HNSWResult<std::vector<GraphSearchResult>>(std::move(found));
      });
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
      [&](const auto& distance, auto& parts) {
        search_layer_into(distance, parts.acorn, entry_points, ef, layer, parts.buffers);
        return std::vector<Candidate>(parts.buffers.results);
      });
}

}  // namespace vesk
