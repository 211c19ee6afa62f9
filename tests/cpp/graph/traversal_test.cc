// Traversals, paths, degrees and subgraphs over small graphs whose answers are known by hand.
// Random graphs against a reference breadth-first search are covered from Python.
#include <gtest/gtest.h>

#include <algorithm>

#include "edge_fixtures.h"

namespace vesk {
namespace {

using testing::edge;
using testing::names;
using testing::store_of;
using Ids = std::vector<std::string>;
constexpr auto kOut = EdgeDirection::Outgoing;
constexpr auto kIn = EdgeDirection::Incoming;
constexpr auto kBoth = EdgeDirection::Both;
// An absent edge type means any type passes.
constexpr std::nullopt_t kAny = std::nullopt;

Ids sorted(Ids v) {
  std::ranges::sort(v);
  return v;
}

TEST(TraversalTest, TraverseOnACycleReportsEachNodeOnceWithoutTheStart) {
  // The cycle is a→b→c→a.
  const EdgeStore cycle = store_of({{"a", "b"}, {"b", "c"}, {"c", "a"}});
  struct Case {
    EdgeDirection direction;
    size_t depth;
    Ids expected;
  };
  // The start a is never reported, even when the cycle leads back to it. Incoming walks follow
  // edges backwards, so c comes before b. With Both, outgoing peers precede incoming ones. Depth 0
  // reports nothing.
  const Case cases[] = {{kOut, 2, {"b", "c"}}, {kOut, 5, {"b", "c"}}, {kIn, 1, {"c"}},
                        {kIn, 2, {"c", "b"}},  {kBoth, 1, {"b", "c"}}, {kOut, 0, {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(cycle.traverse("a", c.direction, c.depth, kAny), c.expected)
        << static_cast<int>(c.direction) << " depth " << c.depth;
  }
  // A start node with no edges gives an empty result.
  EXPECT_TRUE(cycle.traverse("zz", kBoth, 3, kAny).empty());
}

TEST(TraversalTest, NeighborsRepeatPeersAndDegreeCountsSelfLoopsOnce) {
  EdgeStore store;
  store.add_edges({edge("a", "b", "r"), edge("a", "b", "s"), edge("b", "a", "r"),
                   edge("a", "a", "r")});
  // One entry is given per edge, so b appears once for each of its two types, and the self-loop
  // yields a.
  EXPECT_EQ(store.neighbors("a", kOut, kAny), (Ids{"b", "b", "a"}));
  EXPECT_EQ(store.neighbors("a", kOut, "s"), (Ids{"b"}));
  // The self-loop a>a:r appears once from the outgoing list and once from the incoming list.
  EXPECT_EQ(store.neighbors("a", kBoth, "r"), (Ids{"b", "a", "b", "a"}));
  EXPECT_EQ(store.node_degree("a", kBoth, kAny), 4u);  // b:r, b:s, a:r out; b:r in
  // Incoming edges are b>a:r and the self-loop.
  EXPECT_EQ(store.node_degree("a", kIn, kAny), 2u);
  EXPECT_EQ(store.node_degree("a", kOut, "s"), 1u);
  EXPECT_EQ(store.node_degree("zz", kBoth, kAny), 0u);
}

TEST(TraversalTest, HasPathAndShortestPath) {
  // with_shortcut starts as a copy of chain plus a direct a>c.
  const EdgeStore chain = store_of({{"a", "b"}, {"b", "c"}});
  EdgeStore with_shortcut = chain;
  with_shortcut.add_edge(edge("a", "c"));
  struct Case {
    const EdgeStore* store;
    const char* from;
    const char* to;
    EdgeDirection direction;
    size_t depth;
    std::optional<Ids> path;
  };
  // Depth bounds the number of edges on the path: a→c needs 2, so depth 1 fails. Incoming and Both
  // walk edges backwards to find c, b, a. When from equals to, the path is just that node even at
  // depth 0 or for a node absent from the store.
  const Case cases[] = {
      {&chain, "a", "c", kOut, 10, Ids{"a", "b", "c"}},
      {&chain, "a", "c", kOut, 2, Ids{"a", "b", "c"}},
      {&chain, "a", "c", kOut, 1, std::nullopt},
      {&chain, "c", "a", kOut, 10, std::nullopt},
      {&chain, "c", "a", kIn, 10, Ids{"c", "b", "a"}},
      {&chain, "c", "a", kBoth, 10, Ids{"c", "b", "a"}},
      {&with_shortcut, "a", "c", kOut, 10, Ids{"a", "c"}},
      {&chain, "a", "a", kOut, 0, Ids{"a"}},
      {&chain, "x", "x", kOut, 0, Ids{"x"}},  // no edges at all
      {&chain, "a", "b", kOut, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + "->" + c.to + " depth " + std::to_string(c.depth));
    EXPECT_EQ(c.store->shortest_path(c.from, c.to, c.direction, c.depth, kAny), c.path);
    EXPECT_EQ(c.store->has_path(c.from, c.to, c.direction, c.depth, kAny), c.path.has_value());
  }
  // No edge has type "other", so no path exists.
  EXPECT_FALSE(chain.has_path("a", "c", kOut, 10, "other"));
}

TEST(TraversalTest, TraverseEdgesGivesTheDiscoveringEdgeAndDepth) {
  EdgeStore store = store_of({{"a", "b"}, {"b", "c"}, {"c", "a"}});
  // The self-loop a>a leads back to the start, so it yields no hit.
  store.add_edge(edge("a", "a"));
  std::vector<std::string> out;
  for (const TraversalHit& hit : store.traverse_edges("a", kOut, 2, kAny)) {
    out.push_back(hit.id + "@" + std::to_string(hit.depth) + " " + names({hit.edge})[0]);
  }
  // The walk stops at depth 2, so the edge c>a back to the start is not reported either.
  EXPECT_EQ(out, (Ids{"b@1 a>b:r", "c@2 b>c:r"}));
  out.clear();
  for (const TraversalHit& hit : store.traverse_edges("b", kBoth, 1, kAny)) {
    out.push_back(hit.id + " " + names({hit.edge})[0]);
  }
  // From b, the outgoing peer c is found first, then the incoming peer a.
  EXPECT_EQ(out, (Ids{"c b>c:r", "a a>b:r"}));  // the edge keeps its own direction
  // Depth 0 yields no hits.
  EXPECT_TRUE(store.traverse_edges("a", kOut, 0, kAny).empty());
}

TEST(TraversalTest, SubgraphHoldsEveryMatchingEdgeAmongTheReachedNodesOnce) {
  EdgeStore store = store_of({{"a", "b"}, {"b", "a"}, {"b", "c"}});
  store.add_edge(edge("a", "b", "s"));
  const Subgraph out = store.subgraph("a", 1, kOut, kAny);
  // With depth 1 and the Outgoing direction, a reaches only b.
  EXPECT_EQ(sorted(out.node_ids), (Ids{"a", "b"}));
  // b>a is included even though the walk was outgoing, because both its ends were reached. b>c is
  // left out because c was not reached.
  EXPECT_EQ(sorted(names(out.edges)), (Ids{"a>b:r", "a>b:s", "b>a:r"}));
  // Only the type-s edge is walked and returned.
  const Subgraph typed = store.subgraph("a", 1, kBoth, "s");
  EXPECT_EQ(sorted(typed.node_ids), (Ids{"a", "b"}));
  EXPECT_EQ(names(typed.edges), (Ids{"a>b:s"}));
  // Walking backwards from c reaches b at depth 1 and a at depth 2, so all four edges lie among
  // reached nodes.
  const Subgraph deep = store.subgraph("c", 2, kIn, kAny);
  EXPECT_EQ(sorted(deep.node_ids), (Ids{"a", "b", "c"}));
  EXPECT_EQ(sorted(names(deep.edges)), (Ids{"a>b:r", "a>b:s", "b>a:r", "b>c:r"}));
  // The start node is included even in an empty store.
  const Subgraph alone = EdgeStore().subgraph("x", 3, kBoth, kAny);
  EXPECT_EQ(alone.node_ids, (Ids{"x"}));
  EXPECT_TRUE(alone.edges.empty());
}

}  // namespace
}  // namespace vesk
