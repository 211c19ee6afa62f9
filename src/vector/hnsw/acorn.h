// Filtered graph search: k-NN restricted to the nodes whose store slot passes a predicate.
//
// Two strategies exist. Post-filtering walks the graph as an unfiltered search does but lets only
// passing nodes into the result list (the Keeps policy of search_layer_into), so failing nodes
// still guide it; it suits small graphs and permissive predicates, where it costs about an
// unfiltered search of width ef / selectivity. The filtered traversal suits selective predicates
// on large graphs: only matching nodes enter the candidate lists, and a failing neighbour is
// crossed by looking at its own neighbours (a two-hop expansion), so the search keeps moving
// through regions where few nodes match; when it comes back with fewer than k matches, the
// post-filtering traversal looks further. The choice is made per graph from its node count and
// the selectivity (the share of nodes that pass) that the caller estimated once for the whole
// search, over all graphs.
//
// AcornCollector is the neighbour-gathering policy of the filtered traversal for
// search_layer_into (layer_search.h). It marks a node visited when it accepts it, and marks a
// failing node only when it is an entry point: a failing node may therefore be crossed again
// from another candidate, which is what lets the traversal bridge non-matching regions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/hnsw/index/layer_search.h"
#include "vector/hnsw/node_storage/node_storage.h"
#include "vector/hnsw/query_buffers.h"

namespace vesk {

enum class FilterStrategy { PostFilter, Acorn };

// Graphs below this many nodes are always post-filtered.
constexpr size_t kMinAcornNodes = 1001;
// Estimated selectivities above this are post-filtered: only a predicate that none of the sampled
// nodes passes takes the two-hop traversal. On 50,000 x 128 clustered vectors with a predicate
// unrelated to the clusters (bench/filtered_bench.cc, single thread), post-filtering reached
// higher recall at equal or lower cost at every measured selectivity: at 1%, recall@10 0.94 at
// 430 QPS and 0.99 at 215 QPS, where the two-hop traversal stayed below 0.86 at any ef; at 5%,
// 0.999 at 2,200 QPS against 0.95 at 2,160 QPS.
constexpr float kMaxAcornSelectivity = 0.005f;
FilterStrategy choose_filter_strategy(size_t node_count, float selectivity);

// The number of passing nodes the post-filtering traversal keeps: max(k, min(2k, ef),
// ceil(ef * selectivity)). An unfiltered search of width ef walks the region holding about
// ef * selectivity passing nodes, so the caller's ef buys the same reach with or without a
// filter. The floor leaves the greedy search slack beyond k, as ef > k does unfiltered (at 1% in
// bench/filtered_bench.cc: recall@10 0.94 keeping 10, 0.99 keeping 20).
size_t kept_width(size_t k, size_t ef, float selectivity);

// Appends to `out` at most `max` unvisited nodes that pass, reached from `node` on `layer`: each
// passing neighbour, and for each failing neighbour its passing neighbours (in list order).
// Appended nodes are marked visited, so none appears twice; failing nodes are not marked.
template <class Neighbors, class Passes>
void collect_matching_neighbors(const Neighbors& neighbors, const Passes& passes,
                                size_t node_count, uint32_t node, size_t layer,
                                VisitedList& visited, size_t max, std::vector<uint32_t>& out) {
  const size_t limit = out.size() + max;
  auto take = [&](uint32_t n) {
    if (!is_node(n, node_count) || visited.is_visited(n) || !passes(n)) return false;
    visited.test_and_mark(n);
    out.push_back(n);
    return true;
  };
  for (uint32_t v : neighbors(node, layer)) {
    if (out.size() >= limit) return;
    if (!is_node(v, node_count) || visited.is_visited(v)) continue;
    if (take(v)) continue;
    for (uint32_t w : neighbors(v, layer)) {
      if (take(w) && out.size() >= limit) return;
    }
  }
}

// `Neighbors` gives a node's ids on a layer as a span; `Passes` tests a node id. `max_batch`
// bounds the nodes gathered per candidate (and per failing entry point) on every layer.
template <class Neighbors, class Passes>
class AcornCollector {
 public:
  AcornCollector(Neighbors neighbors, Passes passes, size_t node_count, size_t max_batch)
      : neighbors_(neighbors), passes_(passes), node_count_(node_count), max_batch_(max_batch) {}

  size_t node_count() const { return node_count_; }

  // A passing entry point starts the search itself; a failing one is replaced by the matching
  // nodes around it.
  void gather_entry(uint32_t e, size_t layer, VisitedList& visited, std::vector<uint32_t>& out) {
    check_node_in_bounds(e, node_count_);
    if (visited.test_and_mark(e)) return;
    if (passes_(e)) {
      out.push_back(e);
    } else {
      gather_neighbors(e, layer, visited, out);
    }
  }

  void gather_neighbors(uint32_t c, size_t layer, VisitedList& visited,
                        std::vector<uint32_t>& out) {
    collect_matching_neighbors(neighbors_, passes_, node_count_, c, layer, visited, max_batch_,
                               out);
  }

 private:
  Neighbors neighbors_;
  Passes passes_;
  size_t node_count_;
  size_t max_batch_;
};

}  // namespace vesk
