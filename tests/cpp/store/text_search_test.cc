/*
 * Exercises the store's text search from write to query: text written with set_with_text enters
 * the index only at a flush, and replacements and deletes leave it at the same point. Stores
 * without text search refuse text and hybrid calls with one fixed message until text search is
 * enabled. Hybrid search ranks a vector list and a text list separately and then fuses them.
 * Persistent stores keep the index in a directory beside the base path, and a checkpoint commits
 * queued text changes before it truncates the log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "store_directory_fixture.h"
#include "vector/metadata/filter_parser.h"
#include "vector/store/vector_store.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// In-memory store with the default text config; the build result is dereferenced on the assumption
// that it succeeds.
VectorStore text_store() {
  VectorStoreOptions options;
  options.text_search_config = TextSearchConfig{};
  return *options.build();
}

// Up to 100 hits are read. A failed search adds a non-fatal failure and yields an empty set, so
// the caller's own comparison still runs.
std::set<std::string> text_ids(VectorStore& store, std::string_view query) {
  auto hits = store.search_text(query, 100);
  EXPECT_TRUE(hits) << hits.error().message();
  std::set<std::string> ids;
  if (hits) {
    for (const auto& [id, score] : *hits) ids.insert(id);
  }
  return ids;
}

TEST(StoreTextSearch, WritesBecomeSearchableAtFlush) {
  VectorStore store = text_store();
  ASSERT_TRUE(store.set_with_text("a", {1, 0}, "machine learning", std::nullopt));
  // Before the flush the write is only queued, so the word is not found yet.
  EXPECT_TRUE(text_ids(store, "machine").empty());
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(text_ids(store, "machine"), std::set<std::string>{"a"});
  // Rewriting "a" with other text: after the next flush the old words no longer match it.
  ASSERT_TRUE(store.set_with_text("a", {1, 0}, "gardening", std::nullopt));
  std::vector<std::string> gone = {"a"};
  ASSERT_TRUE(store.flush());
  EXPECT_TRUE(text_ids(store, "machine").empty());
  EXPECT_EQ(text_ids(store, "gardening"), std::set<std::string>{"a"});
  // A deleted record leaves the text index at the flush, like a write.
  ASSERT_TRUE(store.delete_batch(gone));
  ASSERT_TRUE(store.flush());
  EXPECT_TRUE(text_ids(store, "gardening").empty());
}

TEST(StoreTextSearch, NotEnabledAndEnabling) {
  VectorStore store = VectorStore::with_defaults(2);
  const std::string message = "Text search not enabled. Call enable_text_search() first.";
  EXPECT_EQ(store.set_with_text("a", {1, 0}, "t", std::nullopt).error().message(), message);
  // The refused text write stores no vector either.
  EXPECT_FALSE(store.contains("a"));
  EXPECT_EQ(store.search_text("t", 1).error().message(), message);
  // Config 14 is refused and leaves the store without text search, while 15 is accepted; once
  // enabled, later configs are ignored.
  EXPECT_FALSE(store.enable_text_search_with_config(14));
  EXPECT_FALSE(store.has_text_search());
  ASSERT_TRUE(store.enable_text_search_with_config(15));
  ASSERT_TRUE(store.enable_text_search_with_config(14));  // already enabled: ignored
  EXPECT_TRUE(store.has_text_search());
}

TEST(StoreTextSearch, FailedVectorWriteLeavesTheTextQueued) {
  VectorStore store = text_store();
  ASSERT_TRUE(store.set("a", {1, 0}, std::nullopt));
  // The three-component vector mismatches the two set by "a" and is refused, yet its text was
  // queued first and is indexed at the flush.
  auto refused = store.set_with_text("b", {1, 0, 0}, "orphan text", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(store.contains("b"));
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(text_ids(store, "orphan"), std::set<std::string>{"b"});
}

TEST(StoreTextSearch, HybridChecksAndFusion) {
  VectorStore store = text_store();
  ASSERT_TRUE(store.set_with_text("both", {1, 0}, "apple", JsonValue::object({{"n", JsonValue::integer(1)}})));
  ASSERT_TRUE(store.set_with_text("bare", {0, 1}, "apple apple", std::nullopt));
  ASSERT_TRUE(store.flush());
  const std::vector<float> wrong = {1, 0, 0};
  EXPECT_EQ(store.search_hybrid(wrong, "apple", 5, nullptr, std::nullopt, std::nullopt)
                .error()
                .message(),
            "Query vector dimension 3 does not match store dimension 2");

  const std::vector<float> query = {1, 0};
  auto candidates = store.fetch_hybrid_candidates(query, "apple", 5, nullptr);
  ASSERT_TRUE(candidates);
  // "both" lies exactly on the query vector, while "bare", with "apple" twice, ranks first by
  // text.
  EXPECT_EQ(candidates->vector_list.front().first, "both");
  EXPECT_EQ(candidates->text_list.front().first, "bare");

  // A filter drops text hits of records without metadata, even one matching an empty object.
  const MetadataFilter filter = *parse_filter(JsonValue::object({{"n", JsonValue::object({{"$ne", JsonValue::integer(5)}})}}));
  // With a filter, "bare" (no metadata) is dropped from the text list even though the filter would
  // accept an empty object.
  auto filtered = store.fetch_hybrid_candidates(query, "apple", 5, &filter);
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->text_list.size(), 1u);
  EXPECT_EQ(filtered->text_list.front().first, "both");

  auto rows = store.search_hybrid_with_subscores(query, "apple", 5, nullptr, std::nullopt,
                                                 std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const HybridSubscoreRow& row : *rows) {
    // Each is first in one list and second in the other: equal scores, in no fixed order.
    EXPECT_FLOAT_EQ(row.result.score, 0.5f / 61 + 0.5f / 62);
    EXPECT_TRUE(row.result.keyword_score && row.result.semantic_score);
    // A record stored without metadata is reported with an empty object.
    const JsonValue expected = row.result.id == "both"
                                   ? JsonValue::object({{"n", JsonValue::integer(1)}})
                                   : JsonValue::empty_object();
    EXPECT_EQ(row.metadata, expected) << row.result.id;
  }

  VectorStore plain = VectorStore::with_defaults(2);
  ASSERT_TRUE(plain.set("x", {1, 0}, std::nullopt));
  EXPECT_EQ(plain.search_hybrid(query, "apple", 5, nullptr, std::nullopt, std::nullopt)
                .error()
                .message(),
            "Text search not enabled. Call enable_text_search() first.");
}

TEST(StoreTextSearch, PersistentIndexReopens) {
  // The process id in the name keeps concurrent test runs apart; the directory is cleared first in
  // case an earlier run left it behind.
  const fs::path dir = fs::temp_directory_path() / ("vesk_store_text_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "db").string();
  {
    VectorStoreOptions options;
    options.text_search_config = TextSearchConfig{20};
    auto store = options.open(path);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->has_text_search());
    ASSERT_TRUE(store->set_with_text("a", {1, 0}, "kept words", std::nullopt));
    ASSERT_TRUE(store->flush());
  }
  // The text index is kept in its own directory under the base path.
  EXPECT_TRUE(fs::is_directory(dir / "db" / "text_index"));
  {
    // Reopening without options still finds text search enabled, from what was left on disk.
    auto store = VectorStore::open(path);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->has_text_search());
    EXPECT_EQ(text_ids(*store, "kept"), std::set<std::string>{"a"});
    // A second store on the same path cannot take the index's writer lock.
    EXPECT_FALSE(VectorStore::open(path));
  }
  // The second block's store is already closed here, so the directory can be removed.
  fs::remove_all(dir);
}

using StoreTextDurability = testing::StoreDirectoryTest;

// The light checkpoint truncates the log that protected the queued text changes: they are
// committed first, so that a store dropped without a flush still finds them on reopening.
TEST_F(StoreTextDurability, LightCheckpointCommitsTheQueuedTexts) {
  {
    VectorStoreOptions options;
    options.text_search_config = TextSearchConfig{20};
    auto store = options.open(base_);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->set_with_text("gone", {0, 1}, "old words", std::nullopt));
    ASSERT_TRUE(store->flush());  // the vectors file exists: the next checkpoint is light
    ASSERT_TRUE(store->set_with_text("a", {1, 0}, "kept words", std::nullopt));
    // No flush follows this delete or the insert before it; they are still queued when the
    // checkpoint runs.
    ASSERT_EQ(*store->delete_batch(std::vector<std::string>{"gone"}), 1u);
    ASSERT_TRUE(store->checkpoint_wal());
  }
  auto store = VectorStore::open(base_);
  ASSERT_TRUE(store) << store.error().message();
  // Only "a" matches "words": after the drop both the insert and the delete of "gone" survived.
  EXPECT_EQ(text_ids(*store, "words"), std::set<std::string>{"a"});
}

}  // namespace
}  // namespace vesk
