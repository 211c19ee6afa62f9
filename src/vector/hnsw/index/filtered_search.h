// HNSWIndex filtered search (declared in hnsw_index.h): the walk that keeps only passing nodes,
// and the two-hop filtered traversal with its completion.
//
// The slot test is a template parameter, so that it is inlined into the traversal: it runs once
// per visited node (and per crossed node), where an indirect call would cost a noticeable share
// of a selective search.
//
// Both strategies descend the upper layers as an unfiltered search does: on a sparse upper layer
// a selective predicate leaves few or no matches to steer by, while the unfiltered descent lands
// near the query, where layer 0 then looks for matches.
#pragma once

#include <algorithm>
#include <iterator>
#include <vector>

#include "distance/metric_dispatch.h"
#include "vector/hnsw/acorn.h"
#include "vector/hnsw/index/hnsw_index.h"
#include "vector/hnsw/index/layer_search.h"
#include "vector/hnsw/index/query_distance.h"

namespace vesk {

namespace filtered_search_detail {

// Merges the ascending list `extra` into the ascending list `results`, keeping each node once.
inline void merge_unique(const std::vector<Candidate>& extra, std::vector<Candidate>& results) {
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

}  // namespace filtered_search_detail

template <class Passes>
HNSWResult<std::vector<Hit>> HNSWIndex::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, const Passes& passes, float selectivity,
    std::optional<FilterStrategy> strategy) const {
  const auto validation = validate_search_params(query, k, ef);
  if (!validation) return std::unexpected(validation.error());
  if (*validation == SearchValidation::Empty) return std::vector<Hit>{};
  const auto vectors = distance_vectors();
  if (!vectors) return std::unexpected(vectors.error());
  const FilterStrategy chosen = strategy.value_or(choose_filter_strategy(len(), selectivity));
  const uint32_t entry = *entry_point_;
  const size_t top = storage_.level(entry);
  const size_t ef_layer0 = std::max(k, ef);
  const size_t kept = kept_width(k, ef, selectivity);

  QueryBuffersLease lease;
  QueryBuffers& buffers = *lease;
  const NodeStorage& storage = storage_;
  auto neighbors = [&storage](uint32_t n, size_t layer) {
    return storage.neighbors_at_level(n, layer);
  };
  auto keeps = [&](uint32_t n) { return passes(storage.slot(n)); };
  // Failing nodes are never marked visited, so the two-hop expansion asks about the same ones
  // from every candidate next to them; remembering the answer spares a record read and a test
  // each time. The walk that keeps passing nodes offers each node once, so it asks directly.
  VisitedList& failing = buffers.failing;
  failing.begin(storage.len());
  auto passes_once = [&](uint32_t n) {
    if (failing.is_visited(n)) return false;
    if (keeps(n)) return true;
    failing.test_and_mark(n);
    return false;
  };
  StandardCollector<decltype(neighbors)> plain(neighbors, storage.len());
  AcornCollector<decltype(neighbors), decltype(passes_once)> acorn(neighbors, passes_once,
                                                                   storage.len(), params_.m);
  return with_distance_type(distance_fn_, [&](auto d) {
    const QueryDistance<decltype(d)> distance(query, *vectors);
    auto& current = buffers.layer_entries;
    current.assign(1, entry);
    descend_layers(distance, plain, top, 0, current, buffers);
    if (chosen == FilterStrategy::Acorn) {
      search_layer_into(distance, acorn, current, ef_layer0, 0, buffers);
      // Matches this rare sit in small islands that two-hop paths may not connect, so the
      // two-hop traversal can return k matches while nearer ones lie elsewhere. The walk that
      // passes through every node reaches those; the answer is the union of both.
      std::vector<Candidate> two_hop = std::move(buffers.results);
      search_layer_into(distance, plain, current, kept, 0, buffers, keeps);
      filtered_search_detail::merge_unique(two_hop, buffers.results);
    } else {
      search_layer_into(distance, plain, current, kept, 0, buffers, keeps);
    }
    return HNSWResult<std::vector<Hit>>(to_hits(buffers.results, k));
  });
}

}  // namespace vesk
