// EdgeStore mutations and lookups: insert-or-replace, both directions kept in step, the removal
// orders (swap-removal for one edge, order-keeping for all edges of a node), self-loops, and the
// orphan collection of compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "edge_fixtures.h"

namespace vesk {
namespace {

using testing::edge;
using testing::names;
using testing::store_of;
using Names = std::vector<std::string>;

// Sorts lists whose order is not part of what a test checks, such as node_ids, edge_types and
// all_edges.
Names sorted(Names v) {
  std::ranges::sort(v);
  return v;
}

TEST(EdgeStoreTest, AddingAnExistingTripleReplacesWeightAndMetadataInBothDirections) {
  EdgeStore store;
  store.add_edge(edge("a", "b", "r", 1.0f));
  store.add_edge(edge("a", "c", "r", 1.0f));
  // Re-adding an identical triple must not raise the count.
  store.add_edge(edge("a", "b", "r", 1.0f));
  EXPECT_EQ(store.edge_count(), 2u);
  const JsonValue meta = JsonValue::object({{"k", JsonValue::integer(7)}});
  // Same triple with a new weight and new metadata: the stored record is replaced, not duplicated.
  store.add_edge(edge("a", "b", "r", 2.0f, meta));
  EXPECT_EQ(store.edge_count(), 2u);
  const Edge expected = edge("a", "b", "r", 2.0f, meta);
  EXPECT_EQ(store.get_outgoing("a", std::nullopt).front(), expected);  // position kept
  // b's incoming copy must show the new values too, not only a's outgoing record.
  EXPECT_EQ(store.get_incoming("b", std::nullopt), std::vector<Edge>{expected});
  EXPECT_EQ(store.get_edge("a", "b", "r"), expected);
  // The type and the direction are both part of the key, so these lookups find nothing.
  EXPECT_EQ(store.get_edge("a", "b", "s"), std::nullopt);
  EXPECT_EQ(store.get_edge("b", "a", "r"), std::nullopt);
}

TEST(EdgeStoreTest, TriplesDifferingInTypeOrDirectionAreDistinctEdges) {
  EdgeStore store;
  // Four edges are offered and the fourth repeats the first, so add_edges reports three new ones.
  EXPECT_EQ(store.add_edges({edge("a", "b", "r"), edge("a", "b", "s"), edge("b", "a", "r"),
                             edge("a", "b", "r")}),
            3u);
  EXPECT_EQ(names(store.get_outgoing("a", std::nullopt)), (Names{"a>b:r", "a>b:s"}));
  EXPECT_EQ(names(store.get_outgoing("a", "s")), (Names{"a>b:s"}));
  // Both lists a's outgoing records first, then its incoming ones.
  EXPECT_EQ(names(store.get_edges("a", EdgeDirection::Both, std::nullopt)),
            (Names{"a>b:r", "a>b:s", "b>a:r"}));
  EXPECT_EQ(names(store.get_edges("a", EdgeDirection::Incoming, "r")), (Names{"b>a:r"}));
  EXPECT_EQ(sorted(store.edge_types()), (Names{"r", "s"}));
  EXPECT_EQ(sorted(names(store.all_edges())), (Names{"a>b:r", "a>b:s", "b>a:r"}));
}

TEST(EdgeStoreTest, RemoveEdgeSwapsTheLastRecordIntoThePlaceOfTheRemovedOne) {
  // a's outgoing list starts as b, c, d, x.
  EdgeStore store = store_of({{"a", "b"}, {"a", "c"}, {"a", "d"}, {"x", "d"}, {"a", "x"}});
  EXPECT_TRUE(store.remove_edge("a", "b", "r"));
  // The last record, x, takes b's slot, so the order becomes x, c, d.
  EXPECT_EQ(names(store.get_outgoing("a", std::nullopt)), (Names{"a>x:r", "a>c:r", "a>d:r"}));
  // x>d was last in d's incoming list, so no other record has to move.
  EXPECT_TRUE(store.remove_edge("x", "d", "r"));  // incoming of d: (a) stays, (x) went
  EXPECT_EQ(names(store.get_incoming("d", std::nullopt)), (Names{"a>d:r"}));
  // Five edges minus the two removed leaves three.
  EXPECT_EQ(store.edge_count(), 3u);
}

TEST(EdgeStoreTest, RemovingAMissingEdgeChangesNothing) {
  EdgeStore store = store_of({{"a", "b"}});
  struct Case {
    const char* from;
    const char* to;
    const char* type;
  };
  // The cases are a wrong type, the reversed direction, an unknown source, and an unknown target.
  for (const Case& c : {Case{"a", "b", "s"}, Case{"b", "a", "r"}, Case{"z", "b", "r"},
                        Case{"a", "z", "r"}}) {
    EXPECT_FALSE(store.remove_edge(c.from, c.to, c.type)) << c.from << c.to << c.type;
  }
  // An empty store also reports false.
  EXPECT_FALSE(EdgeStore().remove_edge("a", "b", "r"));
  EXPECT_EQ(store.edge_count(), 1u);
}

TEST(EdgeStoreTest, EmptiedListsKeepTheirNodes) {
  EdgeStore store = store_of({{"a", "b"}});
  ASSERT_TRUE(store.remove_edge("a", "b", "r"));
  EXPECT_EQ(store.edge_count(), 0u);
  // Both endpoints stay listed after their only edge is gone. The byte form, by contrast, does not
  // store emptied lists.
  EXPECT_EQ(sorted(store.node_ids()), (Names{"a", "b"}));
  EXPECT_TRUE(store.all_edges().empty());
}

TEST(EdgeStoreTest, SelfLoopIsOneEdgeListedOnceAndRemovedOnce) {
  EdgeStore store;
  store.add_edges({edge("a", "a"), edge("a", "b"), edge("c", "a", "s")});
  // The self-loop a>a counts as one edge, so three edges are stored, not four.
  EXPECT_EQ(store.edge_count(), 3u);
  // a>a sits in both of a's lists but is listed once.
  EXPECT_EQ(names(store.get_edges("a", EdgeDirection::Both, std::nullopt)),
            (Names{"a>a:r", "a>b:r", "c>a:s"}));
  EXPECT_EQ(names(store.edges_involving("a")), (Names{"a>a:r", "a>b:r", "c>a:s"}));
  // Removes the self-loop once, along with a>b from b's incoming list and c>a from c's outgoing
  // list.
  store.remove_all_for("a");
  EXPECT_EQ(store.edge_count(), 0u);
  EXPECT_TRUE(store.get_incoming("b", std::nullopt).empty());
  EXPECT_TRUE(store.get_outgoing("c", std::nullopt).empty());
  EXPECT_EQ(sorted(store.node_ids()), (Names{"b", "c"}));  // a's keys are gone
}

TEST(EdgeStoreTest, RemoveAllForKeepsTheOrderOfThePeersOtherRecords) {
  EdgeStore store = store_of({{"x", "p"}, {"x", "a"}, {"x", "q"}, {"x", "r"}, {"a", "y"}});
  store.add_edge(edge("x", "a", "s"));
  store.remove_all_for("a");
  // Both x>a records go, and p, q, r keep their relative order rather than being swapped around.
  EXPECT_EQ(names(store.get_outgoing("x", std::nullopt)), (Names{"x>p:r", "x>q:r", "x>r:r"}));
  EXPECT_TRUE(store.get_incoming("y", std::nullopt).empty());
  // Six edges minus x>a:r, x>a:s and a>y leaves three.
  EXPECT_EQ(store.edge_count(), 3u);
  // A node the store has never seen is a no-op.
  store.remove_all_for("never-seen");
  EXPECT_EQ(store.edge_count(), 3u);
}

TEST(EdgeStoreTest, EdgesInvolvingListsOutgoingThenIncoming) {
  EdgeStore store;
  store.add_edges({edge("c", "a", "s"), edge("a", "b", "r"), edge("a", "a", "t")});
  // Outgoing records come first: a>b, then a>a:t. From the incoming list only c>a:s is added,
  // because the self-loop was already listed.
  EXPECT_EQ(names(store.edges_involving("a")), (Names{"a>b:r", "a>a:t", "c>a:s"}));
  EXPECT_TRUE(store.edges_involving("z").empty());
}

TEST(EdgeStoreTest, GcOrphanedDropsEdgesWithAnEndpointOutsideTheSet) {
  EdgeStore store = store_of({{"a", "b"}, {"b", "c"}, {"c", "a"}, {"a", "a"}, {"x", "y"}});
  // The transparent comparator lets contains() take the string_view passed to the predicate.
  const std::set<std::string, std::less<>> live{"a", "b"};
  store.gc_orphaned([&](std::string_view id) { return live.contains(id); });
  // An edge survives only if both endpoints pass the predicate: b>c, c>a and x>y each have an
  // endpoint outside {a, b}.
  EXPECT_EQ(sorted(names(store.all_edges())), (Names{"a>a:r", "a>b:r"}));
  EXPECT_EQ(store.edge_count(), 2u);
  // a's incoming list keeps the self-loop and loses c>a.
  EXPECT_EQ(names(store.get_incoming("a", std::nullopt)), (Names{"a>a:r"}));
}

TEST(EdgeStoreTest, BatchAddCountsOnlyNewEdges) {
  EdgeStore store;
  EXPECT_EQ(store.add_edges({}), 0u);
  // The second record repeats the first triple, so only one is counted, and its weight of 5
  // replaces the first record's.
  EXPECT_EQ(store.add_edges({edge("a", "b"), edge("a", "b", "r", 5.0f)}), 1u);
  EXPECT_EQ(store.get_edge("a", "b", "r")->weight, 5.0f);
}

// Removed edges give their weight-and-metadata slots to later edges: nothing of a removed edge
// may show through the edge that reuses its slot, and the other edges keep theirs.
TEST(EdgeStoreTest, EdgesAddedAfterRemovalsCarryOnlyTheirOwnValues) {
  EdgeStore store;
  const JsonValue meta = JsonValue::object({{"k", JsonValue::integer(1)}});
  store.add_edge(edge("a", "b", "r", 2.0f, meta));
  store.add_edge(edge("a", "c", "r", 3.0f, meta));
  store.add_edge(edge("x", "a", "r", 4.0f, meta));
  store.add_edge(edge("d", "e", "r", 5.0f, meta));
  ASSERT_TRUE(store.remove_edge("a", "b", "r"));
  // This also removes a>c and x>a, leaving only d>e from the first four edges.
  store.remove_all_for("a");
  store.add_edge(edge("p", "q"));
  store.add_edge(edge("q", "p", "s", 6.0f));
  store.add_edge(edge("a", "b"));
  // Each new edge must read back with its own weight and metadata, with no meta left over from the
  // removed edges.
  EXPECT_EQ(store.get_edge("p", "q", "r"), edge("p", "q"));
  EXPECT_EQ(store.get_edge("q", "p", "s"), edge("q", "p", "s", 6.0f));
  EXPECT_EQ(store.get_edge("a", "b", "r"), edge("a", "b"));
  EXPECT_EQ(store.get_incoming("b", std::nullopt), std::vector<Edge>{edge("a", "b")});
  EXPECT_EQ(store.get_edge("d", "e", "r"), edge("d", "e", "r", 5.0f, meta));
  // d>e plus the three new edges makes four.
  EXPECT_EQ(store.edge_count(), 4u);
}

// A numbering promises the same name for every node number two stores share; a copy or a
// refilled moved-from store may give its next numbers to other names, so each gets its own.
TEST(EdgeStoreTest, CopiesAndMovedFromStoresGetANumberingOfTheirOwn) {
  EdgeStore original = store_of({{"a", "b"}});
  // A store that holds nodes has a nonzero numbering.
  const uint64_t numbering = original.numbering();
  EXPECT_NE(numbering, 0u);
  EdgeStore copy = original;
  // A copy gets a new numbering.
  EXPECT_NE(copy.numbering(), numbering);
  EdgeStore moved = std::move(original);
  // A move carries the numbering along.
  EXPECT_EQ(moved.numbering(), numbering);
  // The moved-from source is read on purpose; it must no longer claim the moved numbering.
  EXPECT_NE(original.numbering(), numbering);  // NOLINT(bugprone-use-after-move)
  EdgeStore assigned;
  assigned = std::move(moved);
  // Move assignment keeps the numbering.
  EXPECT_EQ(assigned.numbering(), numbering);
  assigned = copy;
  EXPECT_NE(assigned.numbering(), numbering);
  // Copy assignment gives a numbering distinct from both the old value and the source copy's.
  EXPECT_NE(assigned.numbering(), copy.numbering());
}

}  // namespace
}  // namespace vesk
