// Filtered graph search: k-NN restricted to the nodes whose store slot passes a predicate.
//
// Two strategies exist. Post-filtering searches the whole graph and drops failing hits, asking
// for more hits (doubling) until k pass; it suits small graphs and permissive predicates. The
// filtered traversal suits selective predicates on large graphs: only matching nodes enter the
// candidate lists, and a failing neighbour is crossed by looking at its own neighbours (a
// two-hop expansion), so the search keeps moving through regions where few nodes match. The
// choice is made per graph from the share of matches among up to 100 evenly spaced nodes.
//
// AcornCollector is the neighbour-gathering policy of the filtered traversal for
// search_layer_into (layer_search.h). It marks a node visited when it accepts it, and marks a
// failing node only when it is an entry point: a failing node may therefore be crossed again
// from another candidate, which is what lets the traversal bridge non-matching regions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vector/hnsw/index/layer_search.h"
#include "vector/hnsw/node_storage/node_storage.h"
#include "vector/hnsw/query_buffers.h"

namespace vesk {

// Decides whether the record with this store slot may appear in filtered results. It is called
// on the searching thread (a pool thread when frozen segments are searched in parallel) and
// must be safe there.
using SlotPredicate = std::function<bool(uint32_t slot)>;

enum class FilterStrategy { PostFilter, Acorn };

// Graphs below this many nodes are always post-filtered.
constexpr size_t kMinAcornNodes = 1001;
// Estimated selectivities above this are post-filtered.
constexpr float kMaxAcornSelectivity = 0.4f;
// Nodes tested by the selectivity estimate, at most.
constexpr size_t kSelectivitySamples = 100;

// The share of the nodes 0, step, 2*step, ... (min(len, 100) of them, step = max(len / that, 1))
// whose record slot passes; 1 for an empty graph.
float estimate_selectivity(const NodeStorage& storage, const SlotPredicate& predicate);

FilterStrategy choose_filter_strategy(size_t node_count, float selectivity);

// The first number of hits post-filtering asks for: max(10k, ceil(k / s)) with s the
// selectivity raised to at least 0.01, so a predicate estimated to match nothing starts at 100k.
size_t post_filter_request(size_t k, float selectivity);

// Appends to `out` at most `max` unvisited nodes that pass, reached from `node` on `layer`: each
// passing neighbour, and for each failing neighbour its passing neighbours (in list order).
// Appended nodes are marked visited, so none appears twice; failing nodes are not marked.
template <class Neighbors, class Passes>
void collect_matching_neighbors(const Neighbors& neighbors, const Passes& passes,
                                size_t node_count, uint32_t node, size_t layer,
                                VisitedList& visited, size_t max, std::vector<uint32_t>& out) {
  const size_t limit = out.size() + max;
  auto take = [&](uint32_t n) {
    check_node_in_bounds(n, node_count);
    if (visited.is_visited(n) || !passes(n)) return false;
    visited.test_and_mark(n);
    out.push_back(n);
    return true;
  };
  for (uint32_t v : neighbors(node, layer)) {
    if (out.size() >= limit) return;
    check_node_in_bounds(v, node_count);
    if (visited.is_visited(v)) continue;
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
