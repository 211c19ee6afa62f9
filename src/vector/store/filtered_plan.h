// The plan of a filtered search, made once per search from one estimate of the matches: whether
// to answer from the graphs or by scanning the matching records exactly (by comparing the
// estimated cost of each), and for the graphs the share of their nodes that pass, which steers
// every segment's filtered search (acorn.h).
//
// Costs are counted in "scanned vectors": the time to read one record and compute its exact
// distance to the query. Both sides scale with the dimension alike (distance computations
// dominate both), so the comparison does not depend on it.
//
//   scan:  matches                                        (when the metadata index answers)
//          matches + live * kRecordEvaluationCost         (when every record must be evaluated)
//   graph: per searched graph, kGraphSearchCost + per_node * max(ef, k / selectivity), with
//          per_node = kGraphNodeCost (+ kRecordEvaluationCost when nodes are evaluated)
//
// The graph term follows the filtered graph search (acorn.h): it walks the graph as an
// unfiltered search of width ef would, and further while fewer than k of the nodes it reached
// match, so about k / selectivity nodes. The constants are fitted to bench/filtered_bench.cc
// (50,000 x 128 clustered vectors, single thread): an exact distance to a scattered record costs
// 0.05 to 0.17 us, a filtered graph search about 100 us + 2.2 us per node of
// max(ef, k / selectivity), over 1% to 50% selectivity and ef 10 to 160. Evaluating a filter on
// a record's metadata cost 26 ns ({"$ne"}) to 115 ns ({"$not": {"$gte"}}) per record on 50,000
// records of two fields (count by filter through Python), about one scanned 128-float vector.
#pragma once

#include <cstddef>

namespace vesk {

inline constexpr double kGraphSearchCost = 1000.0;
inline constexpr double kGraphNodeCost = 22.0;
// Evaluating a filter on one record's metadata, where the index cannot answer it.
inline constexpr double kRecordEvaluationCost = 1.0;

enum class FilteredRoute { Scan, Graph };

struct FilteredPlan {
  FilteredRoute route;
  float selectivity;  // share of graph nodes that pass
};

struct FilteredSearchShape {
  size_t matches;   // matching live records (estimated when `bitmap` is false)
  size_t live;      // live records
  size_t nodes;     // graph nodes over all segments, dead records' included
  size_t graphs;    // graphs the index search visits (segments holding nodes)
  size_t k;
  size_t ef;
  bool bitmap;      // the metadata index answers the filter: matches are counted exactly and
                    // listed, or tested slot by slot, without evaluating records
};

double scan_cost(const FilteredSearchShape& shape);
double graph_cost(const FilteredSearchShape& shape);
FilteredPlan plan_filtered_search(const FilteredSearchShape& shape);

// passing / nodes, at most 1; 1 for graphs without nodes.
float share_of_nodes(size_t passing, size_t nodes);

}  // namespace vesk
