// The write path's log: which entries single writes of a persistent store append, and that an
// in-memory store logs nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vector/store/vector_store.h"
#include "store_directory_fixture.h"
#include "format/wal.h"

namespace vesk {
namespace {

// Each pending entry as text: "+id [vector] metadata" or "-id".
std::vector<std::string> logged(const std::string& base) {
  // The log is found from the store's base path; the result is dereferenced on the assumption that
  // it opens.
  auto wal = Wal::open(compute_wal_path(base));
  const auto entries = wal->pending_entries();
  std::vector<std::string> out;
  for (const WalEntry& entry : *entries) {
    // A delete entry carries only an id.
    if (entry.header.type() == WalEntryType::DeleteNode) {
      out.push_back("-" + parse_wal_delete(entry.data)->id);
      continue;
    }
    const WalInsertData insert = *parse_wal_insert(entry.data);
    std::string text = "+" + insert.id + " [";
    // Each component is cast to int and joined with no separator, so {1, 2} prints "12". Only
    // whole-number, single-digit vectors read unambiguously.
    for (float x : insert.vector) text += std::to_string(static_cast<int>(x));
    // The metadata text is empty when none was given, which yields "+b [34] " with a trailing
    // space.
    out.push_back(text + "] " + insert.metadata_json);
  }
  return out;
}

class WriteLogTest : public testing::StoreDirectoryTest {};

TEST_F(WriteLogTest, SingleWritesAreLoggedInOrder) {
  // Made with 0 dimensions, the store still accepts the two-component writes below.
  VectorStore store = VectorStore::with_defaults(0);
  ASSERT_TRUE(store.persist(base_));
  EXPECT_TRUE(store.is_persistent());
  ASSERT_TRUE(store.set("a", {1, 2}, JsonValue::object({{"k", JsonValue::integer(1)}})));
  ASSERT_TRUE(store.set("b", {3, 4}, std::nullopt));
  ASSERT_TRUE(store.update("a", std::nullopt, JsonValue()));       // metadata only: null
  ASSERT_TRUE(store.update("b", std::vector<float>{5, 6}, std::nullopt));
  ASSERT_TRUE(store.update("b", std::nullopt, std::nullopt));      // nothing to do
  const std::vector<std::string> ids{"a", "zzz", "a"};
  // The duplicate "a" is deleted and logged once. The unknown "zzz" counts nothing and logs
  // nothing, in either call.
  EXPECT_EQ(*store.delete_batch(ids), 1u);
  EXPECT_EQ(*store.delete_batch(std::vector<std::string>{"zzz"}), 0u);
  // The metadata-only update is logged as a full insert carrying a's unchanged vector; the
  // vector-only update of b is logged with "{}".
  EXPECT_EQ(logged(base_), (std::vector<std::string>{"+a [12] {\"k\":1}", "+b [34] ",
                                                     "+a [12] null", "+b [56] {}", "-a"}));
  EXPECT_EQ(store.info().wal_entries, 5u);
  EXPECT_TRUE(store.info().is_persistent);
}

// Batch writes append no log entries, unlike single writes.
TEST_F(WriteLogTest, BatchInsertsAreNotLogged) {
  VectorStore store = VectorStore::with_defaults(2);
  ASSERT_TRUE(store.persist(base_));
  std::vector<StoredItem> items{{"a", {1, 1}, JsonValue()}, {"b", {2, 2}, JsonValue()}};
  ASSERT_TRUE(store.set_batch(std::move(items)));
  EXPECT_TRUE(logged(base_).empty());
}

TEST_F(WriteLogTest, EntryTheLogWouldRefuseFailsBeforeTheRecordIsStored) {
  VectorStore store = VectorStore::with_defaults(2);
  ASSERT_TRUE(store.persist(base_));
  // One character over the 65536 limit, so the log would refuse the entry.
  const std::string long_id(65537, 'x');
  auto slot = store.set(long_id, {1, 2}, std::nullopt);
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().message(), "String ID length 65537 exceeds maximum 65536");
  EXPECT_FALSE(store.contains(long_id));
  EXPECT_TRUE(logged(base_).empty());
}

TEST_F(WriteLogTest, PersistTwiceFailsAndSecondStoreIsLockedOut) {
  VectorStore store = VectorStore::with_defaults(2);
  ASSERT_TRUE(store.persist(base_));
  EXPECT_EQ(store.persist(base_).error().message(), "Store already has persistence enabled");
  VectorStore other = VectorStore::with_defaults(2);
  // The first store's lock on base_ is still held, so another store cannot persist to the same
  // path.
  EXPECT_EQ(other.persist(base_).error().message(), "Database is locked by another process");
}

TEST_F(WriteLogTest, InMemoryStoreWritesNoFiles) {
  VectorStore store = VectorStore::with_defaults(2);
  ASSERT_TRUE(store.set("a", {1, 2}, std::nullopt));
  ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"a"}));
  EXPECT_FALSE(store.is_persistent());
  EXPECT_EQ(store.info().wal_entries, 0u);
  // Not even a directory or lock file is created in the test directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
}  // namespace vesk
