// Multi-vector stores on disk: documents come back whole from the database file and from the
// log, an open that finds records and tokens out of line realigns them (and refuses token bytes
// it cannot decode), compaction survives a reopen, and merges carry tokens or refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vector/store/vector_store.h"
#include "store_directory_fixture.h"
#include "format/wal.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Tokens = std::vector<std::vector<float>>;

constexpr size_t kTokenDim = 8;

MultiVectorConfig small_config(uint64_t seed = 42) {
  MultiVectorConfig config;
  config.repetitions = 2;
  config.partition_bits = 2;
  config.d_proj = 4;
  config.seed = seed;
  return config;
}

Tokens tokens_of(int doc) {
  std::mt19937 rng(doc);
  std::normal_distribution<float> normal;
  Tokens tokens(2 + doc % 4, std::vector<float>(kTokenDim));
  for (auto& token : tokens) {
    for (float& v : token) v = normal(rng);
  }
  return tokens;
}

JsonValue tag(int64_t k) { return JsonValue::object({{"k", JsonValue::integer(k)}}); }

// "id:distance" of every exhaustive MaxSim hit, best first.
std::vector<std::string> ranking(const VectorStore& store, int query_doc) {
  const Tokens query = tokens_of(1000 + query_doc);
  auto results = store.query_with_options(token_spans(query), 20, SearchOptions());
  EXPECT_TRUE(results) << results.error().message();
  std::vector<std::string> out;
  for (const SearchResult& r : *results) out.push_back(r.id + ":" + std::to_string(r.distance));
  return out;
}

// A RecordsSource over a loaded snapshot, to rewrite a database file with altered payloads.
class SnapshotSource final : public RecordsSource {
 public:
  explicit SnapshotSource(const VeskSnapshot& snapshot) : snapshot_(snapshot) {
    for (uint32_t slot : snapshot.deleted) deleted_.add(slot);
  }
  uint64_t live_count() const override { return snapshot_.id_to_slot.size(); }
  const Roaring& deleted() const override { return deleted_; }
  void for_each_id(const std::function<void(std::string_view, uint32_t)>& visit) const override {
    for (const auto& [id, slot] : snapshot_.id_to_slot) visit(id, slot);
  }
  void for_each_metadata(
      const std::function<void(uint32_t, const JsonValue&)>& visit) const override {
    for (const auto& [slot, metadata] : snapshot_.metadata) visit(slot, metadata);
  }

 private:
  const VeskSnapshot& snapshot_;
  Roaring deleted_;
};

class MultiVecPersistenceTest : public testing::StoreDirectoryTest {
 protected:
  VectorStore create() {
    auto store = VectorStore::multi_vector_with(kTokenDim, small_config());
    EXPECT_TRUE(store) << store.error().message();
    EXPECT_TRUE(store->persist(base_));
    return std::move(*store);
  }
  VectorStore open() {
    auto store = VectorStore::open(base_);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
  // Stores documents 0 .. count-1 as "d{i}".
  static void fill(VectorStore& store, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(store.store("d" + std::to_string(i), tokens_of(i), tag(i)));
    }
  }
  static void expect_aligned(const VectorStore& store) {
    EXPECT_EQ(store.multivec_storage()->len(), store.records().slot_count());
  }
};

TEST_F(MultiVecPersistenceTest, DocumentsComeBackWholeFromTheLogAndFromTheFile) {
  std::vector<std::string> expected;
  std::optional<StoredItem> encoded;
  {
    VectorStore store = create();
    fill(store, 12);
    ASSERT_TRUE(store.store("d3", tokens_of(50), tag(50)));        // replaced
    ASSERT_TRUE(store.update("d4", std::nullopt, tag(40)));         // metadata only
    ASSERT_EQ(*store.delete_batch(std::vector<std::string>{"d5"}), 1u);
    expected = ranking(store, 1);
    encoded = store.get("d3");
  }  // dropped without a flush: everything comes back from the log
  for (int round = 0; round < 3; ++round) {
    VectorStore store = open();
    ASSERT_TRUE(store.is_multi_vector());
    EXPECT_EQ(store.len(), 11u);
    expect_aligned(store);
    EXPECT_EQ(store.get("d4")->metadata, tag(40));
    EXPECT_EQ(store.get("d3")->vector, encoded->vector);  // the same encoding after a reopen
    EXPECT_EQ(ranking(store, 1), expected);
    if (round == 0) {
      ASSERT_TRUE(store.flush_internal(false));  // next round: from the file
    }
    if (round == 1) {
      ASSERT_EQ(*store.compact(), 3u);  // d3's and d4's old slots, d5
      expect_aligned(store);
      EXPECT_EQ(ranking(store, 1), expected);
      ASSERT_TRUE(store.flush_internal(false));
    }
  }
  VectorStore store = open();
  EXPECT_EQ(store.records().slot_count(), 11u);
  ASSERT_TRUE(store.store("new", tokens_of(77), std::nullopt));
}

TEST_F(MultiVecPersistenceTest, AutomaticCheckpointKeepsTheTokens) {
  {
    VectorStore store = create();
    fill(store, 3);
    // Far more logged writes than one automatic checkpoint takes.
    for (int i = 0; i < 10005; ++i) ASSERT_TRUE(store.update("d0", std::nullopt, tag(i)));
  }
  VectorStore store = open();
  EXPECT_EQ(store.len(), 3u);
  expect_aligned(store);
  EXPECT_EQ(store.get("d0")->metadata, tag(10004));
  EXPECT_EQ(ranking(store, 0).size(), 3u);
}

// A log written before documents were logged whole holds plain record inserts: those records
// have no tokens, cannot be scored, and are dropped; the store takes inserts again.
TEST_F(MultiVecPersistenceTest, RecordsWithoutTokensAreDroppedAtOpen) {
  std::vector<float> encoding;
  {
    VectorStore store = create();
    fill(store, 3);
    ASSERT_TRUE(store.flush_internal(false));
    encoding = store.get("d1")->vector;
  }
  {
    auto wal = Wal::open(base_ + ".wal");
    ASSERT_TRUE(wal);
    ASSERT_TRUE(wal->append(*WalEntry::insert_node("orphan", encoding, "")));
    ASSERT_TRUE(wal->append(*WalEntry::insert_node("d2", encoding, "")));
    ASSERT_TRUE(wal->sync());
  }
  {
    VectorStore store = open();
    EXPECT_EQ(store.ids(), (std::vector<std::string>{"d0", "d1"}));
    expect_aligned(store);
    ASSERT_TRUE(store.store("after", tokens_of(9), std::nullopt));
  }
  VectorStore store = open();
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"d0", "d1", "after"}));
  expect_aligned(store);
}

// The token payloads of a checkpoint being written.
std::optional<Bytes>& tokens(CheckpointOptions& o) {
  return o.payloads.at(Payload::MultiVectorTokens);
}
std::optional<Bytes>& offsets(CheckpointOptions& o) {
  return o.payloads.at(Payload::MultiVectorOffsets);
}

// The database file rewritten with altered token bytes: a count that disagrees with the slots
// is realigned, bytes that do not decode refuse the open with a clear error.
TEST_F(MultiVecPersistenceTest, DamagedTokenBytesAreRealignedOrRefused) {
  struct Case {
    const char* what;
    std::function<void(CheckpointOptions&)> damage;
    std::optional<std::vector<std::string>> ids;  // none: the open fails
    const char* error;
  };
  const auto entries = [](size_t n) {
    return [n](CheckpointOptions& o) { offsets(o)->resize(6 * n); };
  };
  const Case cases[] = {
      {"one entry short", entries(2), std::vector<std::string>{"d0", "d1"}, ""},
      {"one entry extra",
       [](CheckpointOptions& o) {
         offsets(o)->insert(offsets(o)->end(), {0, 0, 0, 0, 1, 0});
       },
       std::vector<std::string>{"d0", "d1", "d2"}, ""},
      {"no token bytes at all",
       [](CheckpointOptions& o) {
         tokens(o).reset();
         offsets(o).reset();
       },
       std::vector<std::string>{}, ""},
      {"offsets cut mid-entry", [](CheckpointOptions& o) { offsets(o)->pop_back(); },
       std::nullopt, "Failed to deserialize MultiVecStorage: Offset bytes not aligned"},
      {"vectors cut mid-float", [](CheckpointOptions& o) { tokens(o)->pop_back(); },
       std::nullopt, "Failed to deserialize MultiVecStorage: Vector bytes not aligned to f32"},
      {"entry beyond the tokens",
       [](CheckpointOptions& o) { (*offsets(o))[4] = 0xFF; },
       std::nullopt, "lies beyond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    {
      VectorStore store = create();
      fill(store, 3);
      ASSERT_TRUE(store.flush_internal(false));
    }
    {
      auto file = VeskFile::open(base_);
      ASSERT_TRUE(file);
      auto snapshot = file->load_persisted_snapshot();
      ASSERT_TRUE(snapshot);
      CheckpointOptions options;
      tokens(options) = snapshot->payloads.get(Payload::MultiVectorTokens);
      offsets(options) = snapshot->payloads.get(Payload::MultiVectorOffsets);
      c.damage(options);
      ASSERT_TRUE(file->write_vesk_manifest(SnapshotSource(*snapshot), options));
    }
    auto store = VectorStore::open(base_);
    if (!c.ids) {
      ASSERT_FALSE(store);
      EXPECT_NE(store.error().message().find(c.error), std::string::npos)
          << store.error().message();
      continue;
    }
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->ids(), *c.ids);
    expect_aligned(*store);
    EXPECT_TRUE(store->store("after", tokens_of(9), std::nullopt));
  }
}

TEST_F(MultiVecPersistenceTest, MergeCarriesTokensBetweenStoresOfOneConfiguration) {
  auto target = *VectorStore::multi_vector_with(kTokenDim, small_config());
  auto source = *VectorStore::multi_vector_with(kTokenDim, small_config());
  fill(target, 2);  // d0, d1
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(source.store("d" + std::to_string(i), tokens_of(i + 10), tag(i)));
  }
  ASSERT_TRUE(source.store("d3", tokens_of(3), tag(3)));  // a tombstoned slot in the source
  EXPECT_EQ(*target.merge_from_with_prefix(source, std::nullopt), 2u);  // d2, d3
  EXPECT_EQ(*target.merge_from_with_prefix(source, "s_"), 4u);
  EXPECT_EQ(target.len(), 8u);
  EXPECT_EQ(target.multivec_storage()->len(), target.records().slot_count());
  // Every merged document scores exactly as it does in its source.
  auto scores = [](const VectorStore& store, const std::string& prefix) {
    std::map<std::string, float> out;
    const Tokens query = tokens_of(500);
    auto results = store.query_with_options(token_spans(query), 20, SearchOptions());
    for (const SearchResult& r : *results) {
      if (r.id.starts_with(prefix)) out[r.id.substr(prefix.size())] = r.distance;
    }
    return out;
  };
  std::map<std::string, float> merged = scores(target, "s_");
  EXPECT_EQ(merged, scores(source, ""));
  EXPECT_EQ(target.get("d3")->vector, source.get("d3")->vector);
}

TEST_F(MultiVecPersistenceTest, MergesOfOtherKindsAreRefusedBeforeAnyChange) {
  auto multi = *VectorStore::multi_vector_with(kTokenDim, small_config());
  fill(multi, 2);
  auto other_seed = *VectorStore::multi_vector_with(kTokenDim, small_config(43));
  auto other_dim = *VectorStore::multi_vector_with(kTokenDim * 2, small_config());
  ASSERT_TRUE(other_seed.store("x", tokens_of(1), std::nullopt));
  VectorStore regular = VectorStore::with_defaults(32);  // the encoding's width
  ASSERT_TRUE(regular.set("x", std::vector<float>(32, 1.0f), std::nullopt));

  for (const VectorStore* other : {&other_seed, &other_dim, &regular}) {
    auto merged = multi.merge_from_with_prefix(*other, std::nullopt);
    ASSERT_FALSE(merged);
    EXPECT_NE(merged.error().message().find("Cannot merge"), std::string::npos);
    EXPECT_EQ(multi.records().slot_count(), 2u);
  }
  auto merged = regular.merge_from_with_prefix(multi, std::nullopt);
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().message().find("Cannot merge"), std::string::npos);
  EXPECT_EQ(regular.records().slot_count(), 1u);
}

}  // namespace
}  // namespace vesk
