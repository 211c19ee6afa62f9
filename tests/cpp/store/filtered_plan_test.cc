// The filtered-search plan: the share of graph nodes that pass, which every segment's filtered
// search is steered by, is taken over all graph nodes (dead records' included, as they fail every
// test), and the route follows the cheaper side.

#include <gtest/gtest.h>

#include "vector/store/filtered_plan.h"

namespace vesk {
namespace {

TEST(FilteredPlanTest, SelectivityIsTheShareOfAllGraphNodes) {
  struct Case {
    size_t passing;
    size_t nodes;
    float share;
  };
  for (const Case& c : {Case{0, 0, 1.0f}, Case{0, 1000, 0.0f}, Case{250, 1000, 0.25f},
                        Case{1200, 1000, 1.0f}}) {
    EXPECT_EQ(share_of_nodes(c.passing, c.nodes), c.share) << c.passing << " of " << c.nodes;
  }
  // 5,000 live matches among 40,000 live records in graphs that still hold 10,000 dead nodes.
  const FilteredSearchShape shape{5000, 40000, 50000, 1, 10, 64, true};
  EXPECT_EQ(plan_filtered_search(shape).selectivity, 0.1f);
}

TEST(FilteredPlanTest, RouteFollowsTheCheaperSide) {
  // Listed matches: a handful is scanned, half the store is searched in the graph.
  EXPECT_EQ(plan_filtered_search({20, 50000, 50000, 1, 10, 64, true}).route, FilteredRoute::Scan);
  EXPECT_EQ(plan_filtered_search({25000, 50000, 50000, 1, 10, 64, true}).route,
            FilteredRoute::Graph);
}

}  // namespace
}  // namespace vesk
