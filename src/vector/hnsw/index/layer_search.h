// Best-first search on one layer of a graph, shared by index search, filtered search, insertion
// and the parallel builder. Three policies parameterise it:
//
//   Distances  float operator()(uint32_t n) const - comparison distance from the query to node n;
//              void prefetch(uint32_t n) const    - hint to load node n's vector.
//   Collector  size_t node_count() const;
//              void gather_entry(uint32_t e, size_t layer, VisitedList&, std::vector<uint32_t>& out);
//              void gather_neighbors(uint32_t c, size_t layer, VisitedList&, std::vector<uint32_t>& out);
//              Both append the nodes to evaluate to `out` and mark what they looked at. The
//              standard collectors take every unvisited node; a filtered search supplies one
//              that takes only matching nodes and crosses non-matching ones.
//              Optionally void prefetch_neighbors(uint32_t c, size_t layer) const - hint to load
//              the list gather_neighbors will read for c.
//   Keeps      bool operator()(uint32_t n) const - whether node n may be a result (AllNodes by
//              default). Every evaluated node guides the traversal, but only kept ones enter the
//              result list: a filtered search that walks the graph as an unfiltered one does, so
//              that its recall is that of an unfiltered search, while rejected nodes can never be
//              returned.
//
// Contract: `results` receives at most max(ef, number of gathered entry points) kept candidates
// in ascending order (distance in the total order, then node id). While fewer than ef nodes are
// kept, every reached node is expanded, so a search that ends with fewer than ef results has kept
// every kept node reachable from the entry points. Once ef are kept, a candidate farther than the
// furthest kept result ends the search, and only neighbours nearer than that result are queued.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "vector/hnsw/candidate.h"
#include "vector/hnsw/internal_error.h"
#include "vector/hnsw/query_buffers.h"

namespace vesk {

namespace layer_search_detail {

// Requests the vectors of a whole neighbour batch before the first distance: the loads then
// overlap one another instead of each distance waiting for its own vector, which dominates a
// search once the graph is larger than the caches.
template <class Distances>
void prefetch_vectors(const Distances& distance, std::span<const uint32_t> batch) {
  for (const uint32_t n : batch) distance.prefetch(n);
}

// The distances of a whole batch into `out`, in batch order: through the policy's batch form
// where it has one (several nodes in parallel lanes, the same numbers), one by one otherwise.
template <class Distances>
void batch_distances(const Distances& distance, std::span<const uint32_t> batch,
                     std::vector<float>& out) {
  out.resize(batch.size());
  if constexpr (requires { distance.batch(batch, out.data()); }) {
    distance.batch(batch, out.data());
  } else {
    for (size_t i = 0; i < batch.size(); ++i) out[i] = distance(batch[i]);
  }
}

inline void push_nearest_first(std::vector<Candidate>& heap, Candidate c) {
  heap.push_back(c);
  std::push_heap(heap.begin(), heap.end(), std::greater<>{});
}

inline Candidate pop_nearest(std::vector<Candidate>& heap) {
  std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
  const Candidate c = heap.back();
  heap.pop_back();
  return c;
}

inline void push_furthest_first(std::vector<Candidate>& heap, Candidate c) {
  heap.push_back(c);
  std::push_heap(heap.begin(), heap.end(), std::less<>{});
}

inline void pop_furthest(std::vector<Candidate>& heap) {
  std::pop_heap(heap.begin(), heap.end(), std::less<>{});
  heap.pop_back();
}

// Requests the list of the node now nearest in the queue, which is usually the next one
// expanded, so that its load overlaps this expansion's distances.
template <class Collector>
void prefetch_next_list(const Collector& collector, const std::vector<Candidate>& candidates,
                        size_t layer) {
  if constexpr (requires { collector.prefetch_neighbors(uint32_t{}, layer); }) {
    if (!candidates.empty()) collector.prefetch_neighbors(candidates.front().node_id, layer);
  }
}

}  // namespace layer_search_detail

// Accepts every node: the Keeps policy of an unfiltered search, the Admit policy of a collector
// over a complete graph.
struct AllNodes {
  bool operator()(uint32_t) const { return true; }
};

template <class Distances, class Collector, class Keeps = AllNodes>
void search_layer_into(const Distances& distance, Collector& collector,
                       std::span<const uint32_t> entry_points, size_t ef, size_t layer,
                       QueryBuffers& buffers, const Keeps& keeps = Keeps{}) {
  using namespace layer_search_detail;
  auto& candidates = buffers.candidates;
  auto& kept = buffers.working;
  auto& batch = buffers.unvisited;
  buffers.begin_layer_search(collector.node_count());

  auto full = [&] { return !kept.empty() && kept.size() >= ef; };

  for (uint32_t e : entry_points) {
    collector.gather_entry(e, layer, buffers.visited, buffers.entry_points);
  }
  // Entry points are all kept (when they pass), even beyond ef: the previous layer's results.
  for (uint32_t e : buffers.entry_points) {
    const Candidate c{distance(e), e};
    push_nearest_first(candidates, c);
    if (keeps(e)) push_furthest_first(kept, c);
  }

  while (!candidates.empty()) {
    const Candidate nearest = pop_nearest(candidates);
    if (full() && total_order_less(kept.front().distance, nearest.distance)) break;
    prefetch_next_list(collector, candidates, layer);
    batch.clear();
    collector.gather_neighbors(nearest.node_id, layer, buffers.visited, batch);
    prefetch_vectors(distance, batch);
    batch_distances(distance, batch, buffers.batch_distances);
    for (size_t i = 0; i < batch.size(); ++i) {
      const Candidate c{buffers.batch_distances[i], batch[i]};
      if (full() && !total_order_less(c.distance, kept.front().distance)) continue;
      push_nearest_first(candidates, c);
      if (!keeps(c.node_id)) continue;
      push_furthest_first(kept, c);
      if (kept.size() > ef) pop_furthest(kept);
    }
  }

  buffers.results.assign(kept.begin(), kept.end());
  std::sort(buffers.results.begin(), buffers.results.end());
}

// Replaces `ids` by the node ids of `candidates`, in order.
inline void assign_node_ids(std::span<const Candidate> candidates, std::vector<uint32_t>& ids) {
  ids.clear();
  for (const Candidate& c : candidates) ids.push_back(c.node_id);
}

// Greedy descent: from layer `top` down to layer `stop` + 1, replaces `current` (the entry
// points) by the single nearest node found on each layer.
template <class Distances, class Collector>
void descend_layers(const Distances& distance, Collector& collector, size_t top, size_t stop,
                    std::vector<uint32_t>& current, QueryBuffers& buffers) {
  for (size_t layer = top; layer > stop; --layer) {
    search_layer_into(distance, collector, current, 1, layer, buffers);
    assign_node_ids(buffers.results, current);
  }
}

// A node id at or above `node_count` means a corrupt graph: a fatal internal error rather than
// a stray write into the visited stamps.
inline void check_node_in_bounds(uint32_t n, size_t node_count) {
  if (n >= node_count) fatal_internal_error("Node ID " + std::to_string(n) + " out of bounds");
}

// Neighbour ids are read from records that may come from a file mapped as stored, which a damaged
// file can fill with any value: an id beyond the nodes is skipped rather than followed, so such a
// graph searches what it can reach instead of stopping the process.
inline bool is_node(uint32_t n, size_t node_count) { return n < node_count; }

// Hints nothing: the list prefetch of a collector whose lists have no fixed place.
struct NoListPrefetch {
  void operator()(uint32_t, size_t) const {}
};

// Gathers every unvisited node whose lists come from `Neighbors` (a callable giving a node's
// ids on a layer as a span) and that `Admit` accepts; a node it rejects is marked visited but
// never evaluated. Entry points are checked with check_node_in_bounds, neighbours with is_node.
// `ListPrefetch` (node, layer) hints the load of a node's list ahead of its expansion.
template <class Neighbors, class Admit = AllNodes, class ListPrefetch = NoListPrefetch>
class StandardCollector {
 public:
  StandardCollector(Neighbors neighbors, size_t node_count, Admit admit = Admit{},
                    ListPrefetch list_prefetch = ListPrefetch{})
      : neighbors_(neighbors),
        admit_(admit),
        list_prefetch_(list_prefetch),
        node_count_(node_count) {}

  size_t node_count() const { return node_count_; }

  void prefetch_neighbors(uint32_t c, size_t layer) const { list_prefetch_(c, layer); }

  void gather_entry(uint32_t e, size_t, VisitedList& visited, std::vector<uint32_t>& out) {
    check_node_in_bounds(e, node_count_);
    if (!visited.test_and_mark(e) && admit_(e)) out.push_back(e);
  }

  void gather_neighbors(uint32_t c, size_t layer, VisitedList& visited,
                        std::vector<uint32_t>& out) {
    const std::span<const uint32_t> ids = neighbors_(c, layer);
    constexpr size_t kStampLookahead = 4;
    // Room for the whole list first: the loop then stores without a capacity check per id.
    const size_t start = out.size();
    out.resize(start + ids.size());
    uint32_t* next = out.data() + start;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + kStampLookahead < ids.size()) visited.prefetch(ids[i + kStampLookahead]);
      if (!is_node(ids[i], node_count_)) continue;
      if (!visited.test_and_mark(ids[i]) && admit_(ids[i])) *next++ = ids[i];
    }
    out.resize(static_cast<size_t>(next - out.data()));
  }

 private:
  Neighbors neighbors_;
  Admit admit_;
  ListPrefetch list_prefetch_;
  size_t node_count_;
};

}  // namespace vesk
