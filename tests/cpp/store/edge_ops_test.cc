// The edge operations of a store: what they log, lazy creation of the edge store, the effects of
// record deletion and compaction, and what an open restores - from the blob, from the log, and
// after the light checkpoint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vector/store/record_store.h"
#include "vector/store/record_store_source.h"
#include "vector/store/vector_store.h"
#include "store_directory_fixture.h"
#include "format/wal.h"

namespace vesk {
namespace {

using Texts = std::vector<std::string>;

// The pending log entries as text: "+e from>to:type", "-e from>to:type", "+id" or "-id".
Texts logged(const std::string& base) {
  // Only pending entries are listed, so anything a checkpoint has already absorbed is absent.
  auto wal = Wal::open(compute_wal_path(base));
  const auto entries = wal->pending_entries();
  Texts out;
  for (const WalEntry& entry : *entries) {
    switch (entry.header.type()) {
      case WalEntryType::InsertEdge: {
        const auto e = *parse_wal_insert_edge(entry.data);
        // The metadata JSON follows a space, so an edge without metadata ends in a trailing space.
        out.push_back("+e " + e.from + ">" + e.to + ":" + e.edge_type + " " + e.metadata_json);
        break;
      }
      case WalEntryType::DeleteEdge: {
        const auto e = *parse_wal_delete_edge(entry.data);
        out.push_back("-e " + e.from + ">" + e.to + ":" + e.edge_type);
        break;
      }
      case WalEntryType::InsertNode: out.push_back("+" + parse_wal_insert(entry.data)->id); break;
      case WalEntryType::DeleteNode: out.push_back("-" + parse_wal_delete(entry.data)->id); break;
      // Any other entry type shows as "?", so an unexpected entry fails the comparison.
      default: out.push_back("?");
    }
  }
  return out;
}

Edge edge(std::string from, std::string to, std::string type) {
  // Weight 1.0 and no metadata.
  return Edge{std::move(from), std::move(to), std::move(type), 1.0f, std::nullopt};
}

Texts edge_names(const std::vector<Edge>& edges) {
  Texts out;
  for (const Edge& e : edges) out.push_back(e.from_id + ">" + e.to_id + ":" + e.edge_type);
  // Sorted, so comparisons do not depend on the order in which the edge store yields edges.
  std::ranges::sort(out);
  return out;
}

class EdgeOpsTest : public testing::StoreDirectoryTest {
 protected:
  VectorStore create() {
    auto store = VectorStoreOptions().with_dimensions(2).open(base_);
    EXPECT_TRUE(store);
    return std::move(*store);
  }
  VectorStore reopen(VectorStore& store) {
    store = VectorStore::with_defaults(2);  // releases the file lock, flushing nothing
    // This open must rebuild state from the flushed files plus a replay of the log.
    auto opened = VectorStore::open(base_);
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(*opened);
  }
};

TEST_F(EdgeOpsTest, WritesAreLoggedAndMissingRemovalsAreNot) {
  VectorStore store = create();
  // An empty batch adds nothing and returns 0.
  EXPECT_EQ(*store.add_edges({}), 0u);
  EXPECT_FALSE(*store.remove_edge("a", "b", "r"));  // no edge store yet: nothing logged
  ASSERT_TRUE(store.add_edge("a", "b", "r", 1.0f, JsonValue::object({{"k", JsonValue::integer(1)}})));
  // The duplicate in the batch adds one edge, yet both copies are logged.
  EXPECT_EQ(*store.add_edges({edge("b", "c", "s"), edge("b", "c", "s")}), 1u);
  // Same ends but another type is a missing edge, and removing a missing edge writes nothing.
  EXPECT_FALSE(*store.remove_edge("a", "b", "s"));
  EXPECT_TRUE(*store.remove_edge("a", "b", "r"));
  // Of the two removals, only the one that found its edge was logged.
  EXPECT_EQ(logged(base_), (Texts{"+e a>b:r {\"k\":1}", "+e b>c:s ", "+e b>c:s ", "-e a>b:r"}));
  // Only b>c:s remains.
  EXPECT_EQ(store.edge_count(), 1u);
}

TEST_F(EdgeOpsTest, AnEmptyBatchCreatesNoEdgeStore) {
  VectorStore store = create();
  ASSERT_TRUE(store.set("a", {1, 1}, std::nullopt));
  EXPECT_EQ(*store.add_edges({}), 0u);
  ASSERT_TRUE(store.flush());
  // Flushing with no edge store records no edge blob in the manifest.
  EXPECT_FALSE(store.storage()->manifest().edge_store_bytes.has_value());
  // enable_edges creates an empty edge store, which the next flush does record.
  store.enable_edges();
  ASSERT_TRUE(store.flush());
  EXPECT_TRUE(store.storage()->manifest().edge_store_bytes.has_value());
}

TEST_F(EdgeOpsTest, AnEdgeTheLogWouldRefuseIsNotApplied) {
  VectorStore store = create();
  // An identifier long enough that the log refuses the entry.
  const std::string long_id(65537, 'x');
  EXPECT_FALSE(store.add_edge(long_id, "b", "r", 1.0f, std::nullopt));
  // The batch's first edge is valid, yet nothing is applied, so the whole batch is checked before
  // any edge goes in.
  EXPECT_FALSE(store.add_edges({edge("a", "b", "r"), edge("a", long_id, "r")}));
  EXPECT_EQ(store.edge_count(), 0u);
  // Nor is anything logged.
  EXPECT_TRUE(logged(base_).empty());
}

TEST_F(EdgeOpsTest, DeletingARecordLogsItsEdgesBeforeTheRecord) {
  VectorStore store = create();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store.set(id, {1, 1}, std::nullopt));
  // a has an outgoing edge to b and an incoming one from c; b>c touches neither.
  ASSERT_TRUE(store.add_edges({edge("a", "b", "r"), edge("c", "a", "s"), edge("b", "c", "r")}));
  ASSERT_TRUE(store.flush());
  // Deleting a logs the removal of both its edges and then the record, in that order.
  ASSERT_EQ(*store.delete_batch(Texts{"a"}), 1u);
  EXPECT_EQ(logged(base_), (Texts{"-e a>b:r", "-e c>a:s", "-a"}));
  EXPECT_EQ(edge_names(store.edges().all_edges()), (Texts{"b>c:r"}));
  // After the reopen, replaying those entries over the flushed blob gives the same single edge.
  store = reopen(store);
  EXPECT_EQ(edge_names(store.edges().all_edges()), (Texts{"b>c:r"}));
}

TEST_F(EdgeOpsTest, CompactionDropsEdgesWhoseEndpointsAreNotLiveRecords) {
  VectorStore store = create();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store.set(id, {1, 1}, std::nullopt));
  // b>ghost has one missing end and x>y has two.
  ASSERT_TRUE(store.add_edges({edge("a", "b", "r"), edge("b", "ghost", "r"), edge("x", "y", "r")}));
  ASSERT_TRUE(store.set("c", {2, 2}, std::nullopt));  // a tombstone, so compaction runs
  EXPECT_EQ(store.edge_count(), 3u);                  // survives until compaction
  // compact reports 1 and drops both edges with a missing end, keeping a>b whose ends are live
  // records.
  ASSERT_EQ(*store.compact(), 1u);
  EXPECT_EQ(edge_names(store.edges().all_edges()), (Texts{"a>b:r"}));
}

TEST_F(EdgeOpsTest, ReopenReplaysEdgeWritesInLogOrderOnTopOfTheBlob) {
  VectorStore store = create();
  // These two go into the blob at the flush; every later write is in the log only.
  ASSERT_TRUE(store.add_edges({edge("a", "b", "r"), edge("a", "c", "r")}));
  ASSERT_TRUE(store.flush());
  ASSERT_TRUE(store.remove_edge("a", "b", "r"));
  ASSERT_TRUE(store.add_edge("x", "y", "r", 3.0f, std::nullopt));  // added and removed again
  ASSERT_TRUE(store.remove_edge("x", "y", "r"));
  // Re-adding a>c replaces it, so only an in-order replay ends with weight 5.0 and metadata "m".
  ASSERT_TRUE(store.add_edge("a", "c", "r", 5.0f, JsonValue::string("m")));
  store = reopen(store);
  EXPECT_EQ(edge_names(store.edges().all_edges()), (Texts{"a>c:r"}));
  EXPECT_EQ(store.edges().get_edge("a", "c", "r")->weight, 5.0f);
  EXPECT_EQ(store.edges().get_edge("a", "c", "r")->metadata, JsonValue::string("m"));
  // The count matches the one edge left.
  EXPECT_EQ(store.edge_count(), 1u);
  // The emptied lists of x, y and b are gone once a flush rewrote the blob.
  ASSERT_TRUE(store.flush());
  store = reopen(store);
  // node_ids lists each node that still holds a list, so it shows whether emptied lists survived.
  Texts nodes = store.edges().node_ids();
  std::ranges::sort(nodes);
  EXPECT_EQ(nodes, (Texts{"a", "c"}));
}

TEST_F(EdgeOpsTest, LightCheckpointKeepsEdgesChangedSinceTheLastFlush) {
  VectorStore store = create();
  ASSERT_TRUE(store.set("v", {1, 1}, std::nullopt));
  ASSERT_TRUE(store.flush());  // the vectors file exists: later checkpoints can be light ones
  std::vector<Edge> edges;
  // Each edge of the batch is logged separately, so the batch alone puts 10,000 entries in the
  // log.
  for (int i = 0; i < 10000; ++i) edges.push_back(edge("a", "n" + std::to_string(i), "r"));
  ASSERT_TRUE(store.add_edges(std::move(edges)));
  ASSERT_TRUE(store.remove_edge("a", "n0", "r"));
  // A logged single write with 10,000 entries in the log checkpoints automatically.
  ASSERT_TRUE(store.set("w", {1, 2}, std::nullopt));
  // No log entries remain, so the reopen depends entirely on what the checkpoint wrote.
  EXPECT_EQ(store.info().wal_entries, 0u);
  store = reopen(store);
  // The checkpoint kept the batch and the removal of n0.
  EXPECT_EQ(store.edge_count(), 9999u);
  EXPECT_FALSE(store.edges().get_edge("a", "n0", "r"));
  EXPECT_TRUE(store.edges().get_edge("a", "n9999", "r"));
  // Both records survive: v from the flush and w from the checkpointed write.
  EXPECT_EQ(store.len(), 2u);
}

TEST_F(EdgeOpsTest, ADamagedBlobFailsTheOpen) {
  {
    // The scope closes the file before VectorStore::open reads it.
    auto file = VeskFile::create(base_, 2);
    ASSERT_TRUE(file);
    CheckpointOptions options;
    // The edges payload holds two bytes that the edge store cannot decode.
    options.payloads.put(Payload::Edges, Bytes{5, 1});
    RecordStore records(2);
    ASSERT_TRUE(file->write_vesk_manifest(RecordStoreSource(records), options));
  }
  auto opened = VectorStore::open(base_);
  ASSERT_FALSE(opened);
  // Only the prefix is fixed; the decoder's own detail follows it.
  EXPECT_EQ(opened.error().message().rfind("Failed to deserialize EdgeStore: ", 0), 0u)
      << opened.error().message();
}

}  // namespace
}  // namespace vesk
