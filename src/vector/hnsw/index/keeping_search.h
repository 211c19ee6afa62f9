// Best-first search on one layer in which every node guides the traversal but only the nodes a
// `Keeps` test accepts enter the result list. Filtered searches at moderate selectivity and
// searches over graphs holding dead records use it: the graph's navigation is that of an
// unfiltered search, so its recall is too, while rejected nodes can never be returned.
//
//   Keeps  bool operator()(uint32_t n) const - whether node n may be a result.
//
// Contract: `results` receives at most ef kept candidates in ascending order (distance, then node
// id; NaN last). While fewer than ef nodes are kept, every reached node is expanded, so a search
// that ends with fewer than ef results has kept every kept node reachable from the entry points.
// Once ef are kept, a candidate farther than the furthest kept result ends the search, and only
// neighbours nearer than that result are queued.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vector/hnsw/index/layer_search.h"

namespace vesk {

template <class Distances, class Collector, class Keeps>
void search_layer_keeping_into(const Distances& distance, Collector& collector,
                               std::span<const uint32_t> entry_points, size_t ef, size_t layer,
                               const Keeps& keeps, QueryBuffers& buffers) {
  using namespace layer_search_detail;
  auto& candidates = buffers.candidates;
  auto& kept = buffers.working;
  auto& batch = buffers.unvisited;
  buffers.begin_layer_search(collector.node_count());

  auto full = [&] { return kept.size() >= ef; };
  auto offer = [&](const Candidate& c) {
    push_nearest_first(candidates, c);
    if (!keeps(c.node_id)) return;
    push_furthest_first(kept, c);
    if (kept.size() > ef) pop_furthest(kept);
  };

  for (uint32_t e : entry_points) {
    collector.gather_entry(e, layer, buffers.visited, buffers.entry_points);
  }
  for (uint32_t e : buffers.entry_points) offer({distance(e), e});

  while (!candidates.empty()) {
    const Candidate nearest = pop_nearest(candidates);
    if (full() && distance_before(kept.front().distance, nearest.distance)) break;
    batch.clear();
    collector.gather_neighbors(nearest.node_id, layer, buffers.visited, batch);
    prefetch_vectors(distance, batch);
    batch_distances(distance, batch, buffers.batch_distances);
    for (size_t i = 0; i < batch.size(); ++i) {
      const Candidate c{buffers.batch_distances[i], batch[i]};
      if (full() && !distance_before(c.distance, kept.front().distance)) continue;
      offer(c);
    }
  }

  buffers.results.assign(kept.begin(), kept.end());
  std::sort(buffers.results.begin(), buffers.results.end());
}

}  // namespace vesk
