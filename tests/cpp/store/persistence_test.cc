// Persistent stores: open with recovery, flush, the light and automatic checkpoints, compaction
// and merging. "Crash" below means dropping the store without flushing it: everything it did not
// make durable itself is lost exactly as in a killed process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vector/metadata/filter_parser.h"
#include "vector/store/vector_store.h"
#include "store_directory_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// One-field metadata {"k": k}, the field every filter below matches on.
JsonValue tag(int64_t k) { return JsonValue::object({{"k", JsonValue::integer(k)}}); }

// The first coordinate tells every i apart. The last coordinate of 1 keeps every vector nonzero,
// vec(0) included.
std::vector<float> vec(int i) { return {float(i), float(i % 7), float(i % 3), 1.0f}; }

// "id:k" for every search hit, in order.
std::vector<std::string> hits(const VectorStore& store, int query, const JsonValue* filter) {
  // parsed must outlive the search because options.filter only points into it.
  std::optional<MetadataFilter> parsed;
  SearchOptions options;
  if (filter) {
    parsed = *parse_filter(*filter);
    options.filter = &*parsed;
  }
  // Distances are printed as text, so two stores compare equal only if both ids and distances
  // match to six decimals.
  const auto results = store.search_with_options(vec(query), 10, options);
  std::vector<std::string> out;
  for (const SearchResult& r : *results) {
    out.push_back(r.id + ":" + std::to_string(r.distance));
  }
  return out;
}

class PersistenceTest : public testing::StoreDirectoryTest {
 protected:
  // Opens or creates the store at base_, reporting a failed open as a test failure.
  VectorStore open() {
    auto store = VectorStore::open(base_);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
};

// Opening alone creates the database file and the log, before any write.
TEST_F(PersistenceTest, EmptyStoreFlushesAndReopensEmpty) {
  {
    VectorStore store = open();
    EXPECT_TRUE(fs::exists(base_ + ".vesk"));
    EXPECT_TRUE(fs::exists(base_ + ".wal"));
    ASSERT_TRUE(store.flush());
  }
  VectorStore store = open();
  EXPECT_EQ(store.len(), 0u);
  EXPECT_TRUE(store.is_persistent());
}

// A store whose stored M no graph can hold (an earlier build accepted it) refuses to open,
// naming the problem, instead of failing at its first write.
TEST_F(PersistenceTest, UnusableStoredGraphSettingsRefuseTheOpen) {
  {
    // An M and ef_construction of 40000 are accepted at creation. The refusal comes only at
    // reopen, with the limit of 32767 in its message.
    VectorStoreOptions options;
    options.dimensions = 4;
    options.m = 40000;
    options.ef_construction = 40000;
    auto store = VectorStore::open_with_options(base_, options);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->flush());
  }
  auto reopened = VectorStore::open(base_);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().code(), ErrorCode::Corruption);
  EXPECT_EQ(reopened.error().message(),
            base_ + ".vesk: the stored graph settings are unusable: M must be at most 32767");
}

// The answers are captured from the flushed store before it is dropped, then compared after
// reopening.
TEST_F(PersistenceTest, ReopenAfterFlushAnswersIdentically) {
  std::vector<std::string> plain, filtered;
  std::optional<StoredItem> got;
  const JsonValue filter = JsonValue::object({{"k", JsonValue::integer(2)}});
  {
    auto created = VectorStoreOptions().with_metric(Metric::Cosine).open(base_);
    ASSERT_TRUE(created);
    std::vector<StoredItem> items;
    // 300 records with k cycling 0..4. Then r1 is replaced with a new vector and tag, and r2 is
    // deleted, leaving 299.
    for (int i = 0; i < 300; ++i) items.push_back({"r" + std::to_string(i), vec(i), tag(i % 5)});
    ASSERT_TRUE(created->set_batch(std::move(items)));
    ASSERT_TRUE(created->set("r1", vec(1000), tag(2)));
    ASSERT_EQ(*created->delete_batch(std::vector<std::string>{"r2"}), 1u);
    ASSERT_TRUE(created->flush());
    plain = hits(*created, 17, nullptr);
    filtered = hits(*created, 17, &filter);
    got = created->get("r1");
  }
  VectorStore store = open();
  EXPECT_EQ(store.metric(), Metric::Cosine);
  EXPECT_EQ(store.len(), 299u);
  EXPECT_FALSE(store.get("r2"));
  auto again = store.get("r1");
  ASSERT_TRUE(again);
  // Vector and metadata must come back exactly as before the drop.
  EXPECT_EQ(again->vector, got->vector);
  EXPECT_EQ(again->metadata, got->metadata);
  EXPECT_EQ(hits(store, 17, nullptr), plain);
  EXPECT_EQ(hits(store, 17, &filter), filtered);
}

// The set of a, the set of c, the update and the delete are single writes. The 1000-item batch is
// not made durable, so only "a" with tag 9 survives the crash.
TEST_F(PersistenceTest, SingleWritesSurviveACrashAndBatchesDoNot) {
  {
    VectorStore store = open();
    ASSERT_TRUE(store.set("a", vec(1), tag(1)));
    std::vector<StoredItem> batch;
    for (int i = 0; i < 1000; ++i) batch.push_back({"b" + std::to_string(i), vec(i), tag(0)});
    ASSERT_TRUE(store.set_batch(std::move(batch)));
    ASSERT_TRUE(store.set("c", vec(3), std::nullopt));
    ASSERT_TRUE(store.update("a", std::nullopt, tag(9)));
    ASSERT_EQ(*store.delete_batch(std::vector<std::string>{"c"}), 1u);
  }
  VectorStore store = open();
  EXPECT_EQ(store.ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(store.get("a")->metadata, tag(9));
  EXPECT_EQ(store.get("a")->vector, vec(1));
}

// Records changed after the last full flush are re-indexed in the stored field index, whether
// they come back from the log or from a records snapshot.
TEST_F(PersistenceTest, FiltersAnswerExactlyAfterRecovery) {
  const JsonValue k1 = JsonValue::object({{"k", JsonValue::integer(1)}});
  const JsonValue k2 = JsonValue::object({{"k", JsonValue::integer(2)}});
  // Each round starts from an empty directory. The same changes are recovered once by log replay
  // alone and once from a light checkpoint's records snapshot.
  for (bool light_checkpoint : {false, true}) {
    SCOPED_TRACE(light_checkpoint ? "records snapshot" : "log replay");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    {
      VectorStore store = open();
      for (int i = 0; i < 6; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), tag(1)));
      ASSERT_TRUE(store.flush());
      // After the flush, r0 gets k=2 by metadata alone, r1 is replaced with k=2, r2 is deleted and
      // "new" gets k=2. So k=2 matches three records and k=1 only r3, r4 and r5.
      ASSERT_TRUE(store.update("r0", std::nullopt, tag(2)));
      ASSERT_TRUE(store.set("r1", vec(11), tag(2)));
      ASSERT_EQ(*store.delete_batch(std::vector<std::string>{"r2"}), 1u);
      ASSERT_TRUE(store.set("new", vec(7), tag(2)));
      if (light_checkpoint) {
        ASSERT_TRUE(store.checkpoint_wal());
      }
    }
    VectorStore store = open();
    EXPECT_EQ(store.count_by_filter(*parse_filter(k2)), 3u);
    const MetadataFilter only_k1 = *parse_filter(k1);
    SearchOptions options;
    options.filter = &only_k1;
    const auto results = store.search_with_options(vec(0), 10, options);
    std::vector<std::string> ids;
    for (const SearchResult& r : *results) {
      ids.push_back(r.id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"r3", "r4", "r5"}));
    // The recovered field index must equal, byte for byte, one rebuilt from the live records by
    // slot. A stale entry for r2, or an old tag of r0 or r1, would make the bytes differ.
    EXPECT_EQ(*store.metadata_index().to_bytes(), *[&] {
      MetadataIndex fresh;
      store.records().for_each_live([&](uint32_t slot, const Record& record) {
        if (record.metadata) fresh.index_json(slot, *record.metadata);
      });
      return fresh.to_bytes();
    }());
  }
}

// A compaction renumbers every slot; recovered through the records snapshot, the stored field
// index (of the old numbering) must not answer for the new slots.
TEST_F(PersistenceTest, FiltersAnswerExactlyAfterACompactionRecoveredFromTheSnapshot) {
  {
    VectorStore store = open();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), tag(i)));
    ASSERT_TRUE(store.flush());
    ASSERT_EQ(*store.delete_batch(std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5"}),
              6u);
    // compact returns the count of tombstones removed, six here.
    ASSERT_EQ(*store.compact(), 6u);
    ASSERT_TRUE(store.checkpoint_wal());
  }
  VectorStore store = open();
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"r6", "r7", "r8", "r9"}));
  // For k below 6 the filter must find nothing, since those records are deleted. An index of the
  // old numbering could point such a k at a slot now held by another record.
  for (int k = 0; k < 10; ++k) {
    const MetadataFilter filter = *parse_filter(JsonValue::object({{"k", JsonValue::integer(k)}}));
    SearchOptions options;
    options.filter = &filter;
    const auto results = store.search_with_options(vec(k), 10, options);
    ASSERT_TRUE(results);
    std::vector<std::string> ids;
    for (const SearchResult& r : *results) ids.push_back(r.id);
    EXPECT_EQ(ids, k >= 6 ? std::vector<std::string>{"r" + std::to_string(k)}
                          : std::vector<std::string>{});
  }
}

// A crash after the new database file was renamed into place but before the log was marked and
// truncated: the old log entries are replayed on top of the new file and change nothing.
TEST_F(PersistenceTest, CrashBetweenRenameAndLogTruncationLosesNothing) {
  {
    VectorStore store = open();
    ASSERT_TRUE(store.set("a", vec(1), tag(1)));
    ASSERT_TRUE(store.flush());
    ASSERT_TRUE(store.set("b", vec(2), tag(2)));
    ASSERT_TRUE(store.update("a", std::nullopt, tag(3)));
    ASSERT_EQ(*store.delete_batch(std::vector<std::string>{"b"}), 1u);
    ASSERT_TRUE(store.set("c", vec(3), tag(4)));
    // The log and its meta file are copied while they hold b, a's update, b's delete and c.
    // Restoring them after the flush recreates a crash between the rename and the truncation.
    fs::copy_file(base_ + ".wal", dir_ / "saved.wal");
    fs::copy_file(base_ + ".wal.meta", dir_ / "saved.wal.meta");
    ASSERT_TRUE(store.flush());
  }
  fs::copy_file(dir_ / "saved.wal", base_ + ".wal", fs::copy_options::overwrite_existing);
  fs::copy_file(dir_ / "saved.wal.meta", base_ + ".wal.meta", fs::copy_options::overwrite_existing);
  VectorStore store = open();
  // Replaying the old entries again deletes b, which is already absent, and sets c to the same
  // value. The state is therefore unchanged.
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(store.get("a")->metadata, tag(3));
  EXPECT_EQ(store.get("c")->vector, vec(3));
}

// 10,000 single writes pass at least one automatic checkpoint. The logged entry count ends below
// the writes made, and the vectors file exists.
TEST_F(PersistenceTest, AutomaticCheckpointTruncatesTheLogAndRecovers) {
  {
    VectorStore store = open();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), tag(i)));
    EXPECT_LT(store.info().wal_entries, 10000u);
    EXPECT_TRUE(fs::exists(base_ + ".vecs"));
    ASSERT_TRUE(store.set("after", vec(5), std::nullopt));  // logged behind the checkpoint
    ASSERT_TRUE(store.update("r7", std::nullopt, tag(-7)));
  }
  VectorStore store = open();
  // The 10,000 records plus "after" make 10,001.
  EXPECT_EQ(store.len(), 10001u);
  EXPECT_EQ(store.get("r9999")->vector, vec(9999));
  EXPECT_EQ(store.get("r7")->metadata, tag(-7));
  EXPECT_EQ(store.get("after")->vector, vec(5));
}

TEST_F(PersistenceTest, LightCheckpointAfterFlushWritesOnlyChangedVectors) {
  {
    VectorStore store = open();
    std::vector<StoredItem> items;
    for (int i = 0; i < 200; ++i) items.push_back({"r" + std::to_string(i), vec(i), tag(i)});
    ASSERT_TRUE(store.set_batch(std::move(items)));
    ASSERT_TRUE(store.flush());
    // x is new, and r3 gets a new vector and empty metadata, replacing its tag.
    std::vector<StoredItem> more{{"x", vec(500), tag(1)}, {"r3", vec(600), JsonValue::empty_object()}};
    ASSERT_TRUE(store.set_batch(std::move(more)));  // durable only through the checkpoint
    ASSERT_TRUE(store.checkpoint_wal());
    // The light checkpoint writes a records snapshot file.
    EXPECT_TRUE(fs::exists(base_ + ".records"));
  }
  VectorStore store = open();
  // 200 records plus x make 201, since r3 is a replacement and not an addition.
  EXPECT_EQ(store.len(), 201u);
  EXPECT_EQ(store.get("x")->vector, vec(500));
  EXPECT_EQ(store.get("r3")->vector, vec(600));
  EXPECT_EQ(store.get("r3")->metadata, JsonValue::empty_object());
}

TEST_F(PersistenceTest, ABrokenRecordsSnapshotIsIgnoredAndTheLogReplayed) {
  {
    VectorStore store = open();
    ASSERT_TRUE(store.set("a", vec(1), tag(1)));
    ASSERT_TRUE(store.flush());
    ASSERT_TRUE(store.set("b", vec(2), tag(2)));
  }
  // The snapshot is overwritten with bytes that are not a snapshot. Open falls back to the
  // database file and the log, which still brings back b.
  std::ofstream(base_ + ".records") << "XXXXnot a snapshot";
  VectorStore store = open();
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"a", "b"}));
}

// Holding the first store in an optional lets it be dropped mid-test. reset releases the lock, so
// the next open succeeds.
TEST_F(PersistenceTest, TheFileLockHoldsUntilTheStoreIsDropped) {
  std::optional<VectorStore> first = open();
  auto second = VectorStore::open(base_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Database is locked by another process");
  first.reset();
  EXPECT_TRUE(VectorStore::open(base_));
}

// Six of ten deleted is 0.6, above the 0.5 threshold. The flush therefore compacts to 4 slots, and
// the manifest's id map shrinks to match.
TEST_F(PersistenceTest, FlushCompactsPastTheThresholdAndReopensCompacted) {
  {
    VectorStore store = open();
    std::vector<StoredItem> items;
    for (int i = 0; i < 10; ++i) items.push_back({"r" + std::to_string(i), vec(i), tag(i)});
    ASSERT_TRUE(store.set_batch(std::move(items)));
    store.set_auto_compact_threshold(0.5f);
    ASSERT_EQ(*store.delete_batch(std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5"}),
              6u);
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(store.records().slot_count(), 4u);
    EXPECT_EQ(store.storage()->manifest().id_to_index.size(), 4u);
  }
  VectorStore store = open();
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"r6", "r7", "r8", "r9"}));
  EXPECT_EQ(store.get("r8")->vector, vec(8));
  EXPECT_EQ(store.records().slot_count(), 4u);
}

// A flush that renumbers the slots writes a new vectors file and renames it into place only
// after the database file describing the new slots: a crash at any point leaves the records and
// the vectors of one checkpoint together. Both crash windows are rebuilt here from the files.
TEST_F(PersistenceTest, CompactingFlushKeepsRecordsAndVectorsTogether) {
  const std::string vecs = base_ + ".vecs";
  // Writes 4096 filler bytes to path.
  auto write_junk = [](const std::string& path) {
    std::ofstream(path, std::ios::binary) << std::string(4096, '\x7f');
  };
  {
    VectorStore store = open();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), tag(i)));
    ASSERT_TRUE(store.flush());
    ASSERT_EQ(*store.delete_batch(std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}), 5u);
    ASSERT_TRUE(store.flush());  // compacts: slots renumbered, vectors file replaced
    // The first replacement is generation 1. No ".1" file is left once it has been renamed into
    // place.
    EXPECT_EQ(store.storage()->get_config("vec_file_generation"), 1u);
    EXPECT_FALSE(fs::exists(vecs + ".1"));
  }
  // Killed after a next file was written, before its database file was installed: ignored.
  write_junk(vecs + ".2");
  // Killed after the database file was installed, before the rename: completed at open.
  fs::rename(vecs, vecs + ".1");
  // The current name now holds filler while the real vectors sit at ".1", so open must complete
  // the rename from ".1".
  write_junk(vecs);
  // The first open repairs the files. The second must read the same state from the repaired files.
  for (int round = 0; round < 2; ++round) {
    VectorStore store = open();
    EXPECT_EQ(store.ids(), (std::vector<std::string>{"r5", "r6", "r7", "r8", "r9"}));
    for (int i = 5; i < 10; ++i) EXPECT_EQ(store.get("r" + std::to_string(i))->vector, vec(i));
  }
  // Compaction without a flush: the light checkpoint must not write renumbered slots in place.
  {
    VectorStore store = open();
    ASSERT_EQ(*store.delete_batch(std::vector<std::string>{"r5"}), 1u);
    ASSERT_EQ(*store.compact(), 1u);
    ASSERT_TRUE(store.checkpoint_wal());
    // Generation 2 shows the checkpoint wrote a new vectors file for the renumbered slots instead
    // of overwriting in place.
    EXPECT_EQ(store.storage()->get_config("vec_file_generation"), 2u);
  }
  VectorStore store = open();
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"r6", "r7", "r8", "r9"}));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(store.get("r" + std::to_string(i))->vector, vec(i));
}

TEST_F(PersistenceTest, CompactCountsTheRemovedTombstones) {
  VectorStore store = open();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), tag(i % 2)));
  ASSERT_EQ(*store.delete_batch(std::vector<std::string>{"r1", "r3", "r5"}), 3u);
  // A second compact finds no tombstones left.
  EXPECT_EQ(*store.compact(), 3u);
  EXPECT_EQ(*store.compact(), 0u);
  EXPECT_EQ(store.len(), 7u);
  // Odd i have k = 1: r1, r3, r5, r7 and r9. With three of them deleted, r7 and r9 remain.
  EXPECT_EQ(store.count_by_filter(*parse_filter(
                JsonValue::object({{"k", JsonValue::integer(1)}}))),
            2u);
  // The nearest hit to vec(9) is r9 itself.
  EXPECT_EQ(hits(store, 9, nullptr).front().substr(0, 3), "r9:");
}

TEST_F(PersistenceTest, MergeCopiesUnderThePrefixAndSkipsPresentIds) {
  VectorStore target = VectorStore::with_defaults(4);
  ASSERT_TRUE(target.set("a_x", vec(1), tag(1)));
  VectorStore source = VectorStore::with_defaults(4);
  ASSERT_TRUE(source.set("x", vec(2), tag(2)));
  ASSERT_TRUE(source.set("y", vec(3), tag(3)));
  // a_x is already present and keeps vec(1), so only y is copied, as a_y, and the count is 1.
  EXPECT_EQ(*target.merge_from_with_prefix(source, "a_"), 1u);
  EXPECT_EQ(target.get("a_x")->vector, vec(1));
  EXPECT_EQ(target.get("a_y")->metadata, tag(3));
  // Without a prefix, x and y are copied under their own names, giving a_x, a_y, x and y.
  EXPECT_EQ(*target.merge_from_with_prefix(source, std::nullopt), 2u);
  EXPECT_EQ(target.len(), 4u);

  VectorStore narrow = VectorStore::with_defaults(8);
  ASSERT_TRUE(narrow.set("n", std::vector<float>(8, 1.0f), std::nullopt));
  VectorStore wide = VectorStore::with_defaults(16);
  // Stores of different dimensions cannot merge. The message names both dimensions.
  auto merged = wide.merge_from_with_prefix(narrow, std::nullopt);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "Dimension mismatch: self=16, other=8");
}

TEST_F(PersistenceTest, OptimizeGathersTheSegmentsIntoOne) {
  VectorStore store = VectorStore::with_defaults(4);
  // An empty store has nothing to gather.
  EXPECT_EQ(*store.optimize(), 0u);
  for (int round = 0; round < 2; ++round) {
    std::vector<StoredItem> items;
    for (int i = 0; i < 10000; ++i) {
      items.push_back({std::to_string(round) + "_" + std::to_string(i), vec(i), JsonValue::empty_object()});
    }
    ASSERT_TRUE(store.set_batch(std::move(items)));
  }
  // 20,000 batched records plus "single" make 20,001.
  ASSERT_TRUE(store.set("single", vec(3), std::nullopt));
  // The background merge may have gathered everything already; then there is nothing to merge.
  const size_t gathered = *store.optimize();
  EXPECT_TRUE(gathered == 0 || gathered == 20001u) << gathered;
  // Afterwards one frozen segment holds every record and the mutable part is empty, so a further
  // optimize gathers nothing.
  EXPECT_EQ(store.segments()->frozen_count(), 1u);
  EXPECT_EQ(store.segments()->len(), 20001u);
  EXPECT_EQ(store.segments()->mutable_len(), 0u);
  EXPECT_EQ(*store.optimize(), 0u);
}

}  // namespace
}  // namespace vesk
