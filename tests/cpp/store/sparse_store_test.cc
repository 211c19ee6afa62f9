// Sparse vectors in a VectorStore: writes, the filter paths of sparse search, reciprocal rank
// fusion, and how the index follows records through deletes, replacement, compaction, merging,
// flush and crash recovery ("crash": dropping the store without flushing it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "vector/metadata/filter_parser.h"
#include "vector/store/record_store_source.h"
#include "vector/store/vector_store.h"
#include "store_directory_fixture.h"
#include "storage/binary_encoding.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

SparseVector sv(std::vector<std::pair<uint32_t, float>> pairs) {
  return *SparseVector::from_pairs(std::move(pairs));
}

JsonValue tag(int64_t k) { return JsonValue::object({{"k", JsonValue::integer(k)}}); }

MetadataFilter filter_of(const char* json_key, JsonValue condition) {
  return *parse_filter(JsonValue::object({{json_key, std::move(condition)}}));
}

// "id=score" of every hit, in order.
std::vector<std::string> sparse_hits(const VectorStore& store, const SparseVector& q, size_t k,
                                     const MetadataFilter* filter = nullptr) {
  auto results = store.sparse_search(q, k, filter);
  EXPECT_TRUE(results) << results.error().message();
  std::vector<std::string> out;
  for (const SearchResult& r : *results) out.push_back(r.id + "=" + std::to_string(-r.distance));
  return out;
}

class SparseStoreTest : public testing::StoreDirectoryTest {
 protected:
  VectorStore open_store() {
    VectorStoreOptions options;
    options.dimensions = 2;
    auto store = VectorStore::open_with_options(base_, options);
    if (!store) ADD_FAILURE() << store.error().message();
    return std::move(*store);
  }

  // Ten records: "d<i>" with dense vector (i, 1), metadata k = i % 3, sparse {i % 4: 1, 9: i}.
  static void fill(VectorStore& store) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(store.set_hybrid_sparse("d" + std::to_string(i), {float(i), 1.0f},
                                          sv({{uint32_t(i % 4), 1.0f}, {9, float(i)}}), tag(i % 3)));
    }
  }
};

TEST_F(SparseStoreTest, SearchWithoutIndexFailsAndAnEnabledEmptyIndexAnswersNothing) {
  VectorStore store = VectorStore::with_defaults(2);
  auto refused = store.sparse_search(sv({{1, 1.0f}}), 5, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Sparse index not enabled. Call enable_sparse() first");
  ASSERT_TRUE(store.enable_sparse());
  EXPECT_TRUE(sparse_hits(store, sv({{1, 1.0f}}), 5).empty());
}

TEST_F(SparseStoreTest, SetSparseCreatesAZeroRecordOrReplacesTheMetadataOfAnExistingOne) {
  VectorStore store = VectorStore::with_defaults(2);
  ASSERT_TRUE(store.set("dense", {1.0f, 0.0f}, tag(7)));
  ASSERT_TRUE(store.set_sparse("new", sv({{3, 2.0f}}), tag(1)));
  ASSERT_TRUE(store.set_sparse("dense", sv({{3, 1.0f}}), std::nullopt));

  const auto created = *store.get("new");
  EXPECT_EQ(created.vector, (std::vector<float>{0.0f, 0.0f}));
  const auto existing = *store.get("dense");
  EXPECT_EQ(existing.vector, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(existing.metadata, JsonValue::empty_object());
  EXPECT_EQ(sparse_hits(store, sv({{3, 1.0f}}), 5),
            (std::vector<std::string>{"new=2.000000", "dense=1.000000"}));
  // The zero record is not in the vector index.
  auto dense = store.search_with_options(std::vector<float>{0.0f, 0.0f}, 5, {});
  ASSERT_EQ(dense->size(), 1u);
  EXPECT_EQ((*dense)[0].id, "dense");
  // Its metadata is indexed: an index-answered filter finds it.
  const MetadataFilter one = filter_of("k", JsonValue::integer(1));
  EXPECT_EQ(sparse_hits(store, sv({{3, 1.0f}}), 5, &one),
            (std::vector<std::string>{"new=2.000000"}));
}

TEST_F(SparseStoreTest, SparseOnlyRecordsNeedAKnownDimension) {
  VectorStore store = VectorStore::with_defaults(0);
  EXPECT_FALSE(store.set_sparse("a", sv({{1, 1.0f}}), std::nullopt));
  EXPECT_FALSE(store.contains("a"));
}

TEST_F(SparseStoreTest, TheIndexFollowsReplacementsAndDeletes) {
  VectorStore store = VectorStore::with_defaults(2);
  fill(store);
  // A dense rewrite moves the record to a new slot; its sparse vector moves along.
  ASSERT_TRUE(store.set("d9", {0.0f, 5.0f}, tag(0)));
  ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"d8"}));
  EXPECT_EQ(sparse_hits(store, sv({{9, 1.0f}}), 3),
            (std::vector<std::string>{"d9=9.000000", "d7=7.000000", "d6=6.000000"}));
  const MetadataFilter zero = filter_of("k", JsonValue::integer(0));
  ASSERT_TRUE(store.delete_by_filter(zero));
  EXPECT_EQ(sparse_hits(store, sv({{9, 1.0f}}), 3),
            (std::vector<std::string>{"d7=7.000000", "d5=5.000000", "d4=4.000000"}));
  EXPECT_EQ(store.sparse_index()->len(), store.len());
}

TEST_F(SparseStoreTest, BothFilterPathsReturnOnlyMatchingRecords) {
  VectorStore store = VectorStore::with_defaults(2);
  fill(store);
  const SparseVector q = sv({{9, 1.0f}});
  // Equality is answered by the metadata index, inequality by filtering a wider result.
  const MetadataFilter indexed = filter_of("k", JsonValue::integer(1));
  const MetadataFilter fallback =
      filter_of("k", JsonValue::object({{"$ne", JsonValue::integer(1)}}));
  EXPECT_EQ(sparse_hits(store, q, 10, &indexed),
            (std::vector<std::string>{"d7=7.000000", "d4=4.000000", "d1=1.000000"}));
  EXPECT_EQ(sparse_hits(store, q, 3, &fallback),
            (std::vector<std::string>{"d9=9.000000", "d8=8.000000", "d6=6.000000"}));
}

TEST_F(SparseStoreTest, HybridFusesReciprocalRanksInFloat32) {
  VectorStore store = VectorStore::with_defaults(2);
  fill(store);
  const std::vector<float> dense_query = {0.0f, 1.0f};  // nearest: d0, d1, d2, ...
  const SparseVector sparse_query = sv({{9, 1.0f}});     // best: d9, d8, d7, ...
  auto fused = store.hybrid_sparse_search(dense_query, sparse_query, 3, 0.25f, nullptr);
  ASSERT_TRUE(fused);
  auto share = [](float weight, int rank) {
    return weight / (static_cast<float>(rank) + 60.0f + 1.0f);
  };
  // Every record is in both lists (n = 12 covers all ten): rank r dense, 9 - r sparse.
  std::vector<std::pair<float, std::string>> expected;
  for (int i = 0; i < 10; ++i) {
    const float dense = share(0.25f, i), sparse = share(0.75f, 9 - i);
    expected.emplace_back(dense + sparse, "d" + std::to_string(i));
  }
  std::ranges::stable_sort(expected, [](auto& a, auto& b) { return a.first > b.first; });
  ASSERT_EQ(fused->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*fused)[i].id, expected[i].second);
    EXPECT_EQ((*fused)[i].distance, -expected[i].first);
  }
  // Alpha 1 needs no sparse index; alpha 0 needs no dense index content.
  VectorStore dense_only = VectorStore::with_defaults(2);
  ASSERT_TRUE(dense_only.set("x", {1.0f, 1.0f}, std::nullopt));
  EXPECT_EQ(dense_only.hybrid_sparse_search(dense_query, sparse_query, 3, 1.0f, nullptr)->size(),
            1u);
  VectorStore sparse_only = VectorStore::with_defaults(2);
  ASSERT_TRUE(sparse_only.set_sparse("y", sparse_query, std::nullopt));
  auto sparse_side = sparse_only.hybrid_sparse_search({}, sparse_query, 3, 0.0f, nullptr);
  ASSERT_TRUE(sparse_side);
  ASSERT_EQ(sparse_side->size(), 1u);
  EXPECT_EQ((*sparse_side)[0].distance, -(1.0f / 61.0f));
}

TEST_F(SparseStoreTest, CompactionAndMergeCarrySparseVectorsToTheirNewSlots) {
  VectorStore store = VectorStore::with_defaults(2);
  fill(store);
  ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"d0", "d3", "d5"}));
  const SparseVector q = sv({{1, 1.0f}, {9, 0.5f}});
  const auto before = sparse_hits(store, q, 10);
  ASSERT_EQ(*store.compact(), 3u);
  EXPECT_EQ(sparse_hits(store, q, 10), before);

  VectorStore target = VectorStore::with_defaults(2);
  ASSERT_TRUE(target.set("other", {1.0f, 1.0f}, std::nullopt));
  ASSERT_EQ(*target.merge_from_with_prefix(store, "m_"), 7u);
  std::vector<std::string> prefixed;
  for (const std::string& hit : before) prefixed.push_back("m_" + hit);
  EXPECT_EQ(sparse_hits(target, q, 10), prefixed);
}

TEST_F(SparseStoreTest, FlushAndReopenGiveIdenticalResults) {
  const SparseVector q = sv({{0, 1.0f}, {2, -1.0f}, {9, 0.25f}});
  std::vector<std::string> before;
  {
    VectorStore store = open_store();
    fill(store);
    ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"d4"}));
    before = sparse_hits(store, q, 10);
    ASSERT_TRUE(store.flush());
  }
  VectorStore reopened = open_store();
  EXPECT_EQ(sparse_hits(reopened, q, 10), before);
}

TEST_F(SparseStoreTest, AcknowledgedSparseWritesSurviveACrash) {
  const SparseVector q = sv({{0, 1.0f}, {1, 1.0f}, {9, 0.25f}, {50, 1.0f}});
  std::vector<std::string> before;
  {
    VectorStore store = open_store();
    fill(store);
    ASSERT_TRUE(store.flush());  // the blob holds these; the log what follows
    ASSERT_TRUE(store.set("d1", {5.0f, 5.0f}, tag(1)));  // moves d1; its vector follows
    ASSERT_TRUE(store.set_sparse("d2", sv({{50, 3.5f}}), tag(2)));
    ASSERT_TRUE(store.set_sparse("fresh", sv({{50, 1.5f}, {0, 1.0f}}), std::nullopt));
    ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"d3"}));
    before = sparse_hits(store, q, 20);
  }
  {
    VectorStore recovered = open_store();
    EXPECT_EQ(sparse_hits(recovered, q, 20), before);
    EXPECT_EQ(recovered.get("fresh")->vector, (std::vector<float>{0.0f, 0.0f}));
    // The index rebuilt at open leaves the sparse-only record out, as writing it did.
    const auto dense = recovered.search_with_options(std::vector<float>{0.0f, 0.0f}, 20, {});
    ASSERT_TRUE(dense);
    for (const SearchResult& r : *dense) EXPECT_NE(r.id, "fresh");
    // A light checkpoint (which truncates the log) saves the sparse index too.
    ASSERT_TRUE(recovered.set_sparse("late", sv({{1, 9.0f}}), std::nullopt));
    ASSERT_TRUE(recovered.checkpoint_wal());
    before = sparse_hits(recovered, q, 20);
  }
  EXPECT_EQ(sparse_hits(open_store(), q, 20), before);
}

TEST_F(SparseStoreTest, AWriteThatTriggersTheAutomaticCheckpointKeepsItsSparseVector) {
  // Each hybrid write logs two entries; the automatic checkpoint comes at 10,000, within the
  // last write, and must save that write's sparse vector before it truncates the log.
  constexpr uint32_t kWrites = 5000;
  std::vector<std::pair<uint32_t, float>> everything;
  {
    VectorStore store = open_store();
    for (uint32_t i = 0; i < kWrites; ++i) {
      ASSERT_TRUE(store.set_hybrid_sparse("h" + std::to_string(i), {float(i), 1.0f},
                                          sv({{i, 1.0f}}), std::nullopt));
      everything.emplace_back(i, 1.0f);
    }
    ASSERT_EQ(store.storage()->wal().entry_count(), 0u);  // the checkpoint ran
  }
  VectorStore recovered = open_store();
  EXPECT_EQ(recovered.sparse_search(sv(everything), kWrites, nullptr)->size(), kWrites);
}

// Which records dense search skips is known from how they were written: "x" is sparse-only
// when set_sparse alone wrote it (a later metadata update keeps it so), and an ordinary record
// once any write gave it a dense vector. Every dense write here gives the zero vector, which
// the query [0, 0] finds first, so a record taken for sparse-only by its vector would be missed.
struct WriteSequence {
  const char* name;
  void (*write)(VectorStore&);
  bool dense;
};

const WriteSequence kWriteSequences[] = {
    {"set_sparse alone",
     [](VectorStore& s) { ASSERT_TRUE(s.set_sparse("x", sv({{1, 1.0f}}), tag(1))); }, false},
    {"set_sparse, then new metadata",
     [](VectorStore& s) {
       ASSERT_TRUE(s.set_sparse("x", sv({{1, 1.0f}}), tag(2)));
       ASSERT_TRUE(s.update("x", std::nullopt, tag(1)));
     },
     false},
    {"set_hybrid_sparse with a zero vector",
     [](VectorStore& s) { ASSERT_TRUE(s.set_hybrid_sparse("x", {0, 0}, sv({{1, 1.0f}}), tag(1))); },
     true},
    {"set_sparse, then set",
     [](VectorStore& s) {
       ASSERT_TRUE(s.set_sparse("x", sv({{1, 1.0f}}), tag(1)));
       ASSERT_TRUE(s.set("x", {0, 0}, tag(1)));
     },
     true},
    {"set, then set_sparse",
     [](VectorStore& s) {
       ASSERT_TRUE(s.set("x", {0, 0}, tag(1)));
       ASSERT_TRUE(s.set_sparse("x", sv({{1, 1.0f}}), tag(1)));
     },
     true},
};

// Where the written store is looked at: as written (in memory or on disk), reopened after a
// flush, after a crash (the writes replayed from the log), after a light checkpoint and a crash,
// compacted (its slots renumbered), or merged into another store.
enum class Stage { InMemory, Written, Flushed, Replayed, LightCheckpointed, Compacted, Merged };
constexpr const char* kStageNames[] = {"in memory", "written",   "flushed", "replayed",
                                       "light checkpoint",       "compacted", "merged"};

// The ids a dense search for [0, 0] returns, sorted.
std::vector<std::string> dense_ids(const VectorStore& store, const MetadataFilter* filter) {
  SearchOptions options;
  options.filter = filter;
  auto results = store.search_with_options(std::vector<float>{0.0f, 0.0f}, 10, options);
  EXPECT_TRUE(results) << results.error().message();
  std::vector<std::string> ids;
  for (const SearchResult& r : *results) ids.push_back(r.id);
  std::ranges::sort(ids);
  return ids;
}

class SparseOnlyTest : public SparseStoreTest {
 protected:
  VectorStore open_at(const std::string& path) {
    VectorStoreOptions options;
    options.dimensions = 2;
    auto store = VectorStore::open_with_options(path, options);
    if (!store) ADD_FAILURE() << store.error().message();
    return std::move(*store);
  }

  // Dense records n1..n4 around a deleted n0 (so that compaction renumbers), saved by a flush
  // when on disk; then the sequence; then the store as `stage` sees it.
  VectorStore written(const WriteSequence& sequence, Stage stage, const std::string& path) {
    VectorStore store = stage == Stage::InMemory ? VectorStore::with_defaults(2) : open_at(path);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(store.set("n" + std::to_string(i), {i + 1.0f, 1.0f}, tag(1)));
    }
    EXPECT_TRUE(store.delete_batch(std::vector<std::string>{"n0"}));
    EXPECT_TRUE(store.flush());
    sequence.write(store);
    switch (stage) {
      case Stage::InMemory:
      case Stage::Written:
        return store;
      case Stage::Flushed:
        EXPECT_TRUE(store.flush());
        break;
      case Stage::Replayed:
        break;
      case Stage::LightCheckpointed:
        EXPECT_TRUE(store.checkpoint_wal());
        break;
      case Stage::Compacted:
        EXPECT_TRUE(store.compact());
        return store;
      case Stage::Merged: {
        VectorStore target = VectorStore::with_defaults(2);
        EXPECT_TRUE(target.merge_from_with_prefix(store, ""));
        return target;
      }
    }
    store = VectorStore::with_defaults(2);  // drops the store on disk without a flush
    return open_at(path);
  }
};

TEST_F(SparseOnlyTest, DenseSearchSkipsExactlyTheRecordsWrittenBySparseVectorAlone) {
  const MetadataFilter equal = filter_of("k", JsonValue::integer(1));
  const MetadataFilter range = filter_of("k", JsonValue::object({{"$gte", JsonValue::integer(1)}}));
  const MetadataFilter unindexed =
      filter_of("k", JsonValue::object({{"$ne", JsonValue::integer(5)}}));
  const MetadataFilter* filters[] = {nullptr, &equal, &range, &unindexed};
  const Stage stages[] = {Stage::InMemory,          Stage::Written,   Stage::Flushed,
                          Stage::Replayed,          Stage::Compacted, Stage::Merged,
                          Stage::LightCheckpointed};
  int run = 0;
  for (const WriteSequence& sequence : kWriteSequences) {
    std::vector<std::string> expected{"n1", "n2", "n3", "n4"};
    if (sequence.dense) expected.push_back("x");
    for (Stage stage : stages) {
      const VectorStore store = written(sequence, stage, path("db" + std::to_string(run++)));
      for (size_t f = 0; f < std::size(filters); ++f) {
        EXPECT_EQ(dense_ids(store, filters[f]), expected)
            << sequence.name << ", " << kStageNames[static_cast<int>(stage)] << ", filter " << f;
      }
    }
  }
}

TEST_F(SparseOnlyTest, AStoreOfSparseOnlyRecordsAnswersDenseSearchesWithNothing) {
  const MetadataFilter equal = filter_of("k", JsonValue::integer(1));
  VectorStore store = open_at(base_);
  ASSERT_TRUE(store.set_sparse("a", sv({{1, 1.0f}}), tag(1)));
  EXPECT_TRUE(dense_ids(store, nullptr).empty());
  EXPECT_TRUE(dense_ids(store, &equal).empty());
  ASSERT_TRUE(store.flush());
  store = VectorStore::with_defaults(2);
  VectorStore reopened = open_at(base_);  // with an index rebuilt empty
  EXPECT_TRUE(dense_ids(reopened, nullptr).empty());
  EXPECT_TRUE(dense_ids(reopened, &equal).empty());
}

TEST_F(SparseStoreTest, ADamagedBlobFailsTheOpen) {
  BinaryWriter blob;
  blob.put_varint(0);
  blob.put_varint(1);
  blob.put_varint(0);  // slot
  blob.put_varint(2);
  blob.put_varint(5);
  blob.put_varint(5);
  blob.put_varint(2);
  blob.put_f32(1.0f);
  blob.put_f32(1.0f);
  blob.put_varint(1);
  {
    auto file = VeskFile::create(base_, 2);
    ASSERT_TRUE(file);
    CheckpointOptions options;
    options.payloads.put(Payload::SparseIndex, blob.take());
    ASSERT_TRUE(file->write_vesk_manifest(RecordStoreSource(RecordStore(2)), options));
  }
  auto store = VectorStore::open(base_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(),
            "Failed to deserialize SparseIndex: Corrupted SparseIndex: vector at slot 0 has "
            "unsorted indices");
}

}  // namespace
}  // namespace vesk
