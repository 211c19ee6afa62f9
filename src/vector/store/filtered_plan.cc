/*
 * Prices both routes with the cost model of the header and takes the cheaper one, with a tie going
 * to the scan. The share of graph nodes that pass is computed separately from the same shape.
 */
#include "vector/store/filtered_plan.h"

#include <algorithm>

namespace vesk {

double scan_cost(const FilteredSearchShape& shape) {
  const double matches = static_cast<double>(shape.matches);
  if (shape.bitmap) return matches;
  return matches + static_cast<double>(shape.live) * kRecordEvaluationCost;
}

double graph_cost(const FilteredSearchShape& shape) {
  // A selectivity of one match in the whole store when none was seen.
  const double matches = std::max<double>(static_cast<double>(shape.matches), 1.0);
  const double live = std::max<double>(static_cast<double>(shape.live), 1.0);
  // For example, with k 10, live 10,000, matches 100 and ef 64, walked = max(64, 10·10,000/100) =
  // 1,000. With a bitmap, one graph then costs 1,000 + 22·1,000 = 23,000.
  const double walked = std::max(static_cast<double>(shape.ef),
                                 static_cast<double>(shape.k) * live / matches);
  const double per_node = kGraphNodeCost + (shape.bitmap ? 0.0 : kRecordEvaluationCost);
  const double per_graph = kGraphSearchCost + per_node * std::min(walked, live);
  // A store with no graphs is still priced as one graph search.
  return static_cast<double>(std::max<size_t>(shape.graphs, 1)) * per_graph;
}

FilteredPlan plan_filtered_search(const FilteredSearchShape& shape) {
  const FilteredRoute route =
      scan_cost(shape) <= graph_cost(shape) ? FilteredRoute::Scan : FilteredRoute::Graph;
  return {route, share_of_nodes(shape.matches, shape.nodes)};
}

float share_of_nodes(size_t passing, size_t nodes) {
  // This avoids dividing by zero; a share above 1 (more passing than nodes) is clamped.
  if (nodes == 0) return 1.0f;
  return std::min(1.0f, static_cast<float>(passing) / static_cast<float>(nodes));
}

}  // namespace vesk
