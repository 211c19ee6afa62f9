#include "vector/store/vector_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vector/metadata/filter_parser.h"
#include "vector/store/candidates.h"

namespace vesk {
namespace {

std::vector<float> random_vector(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

VectorStore store_with(Metric metric, std::optional<size_t> max_memory_bytes = std::nullopt) {
  VectorStoreOptions options;
  options.metric = metric;
  options.max_memory_bytes = max_memory_bytes;
  return *options.build();
}

std::vector<StoredItem> numbered_items(int first, int count, size_t dim, std::mt19937& rng) {
  std::vector<StoredItem> items;
  for (int n = first; n < first + count; ++n) {
    items.push_back({"id" + std::to_string(n), random_vector(rng, dim), JsonValue::empty_object()});
  }
  return items;
}

// Exact answer over the live records, computed apart from the store's search path.
std::vector<std::pair<std::string, float>> brute_force(const VectorStore& store,
                                                       const std::vector<float>& query, size_t k,
                                                       const MetadataFilter* filter = nullptr) {
  auto candidates = brute_force_scan(
      store.records(), query, k, store.metric(), [&](uint32_t, const Record& record) {
        return !filter || filter->matches(record.metadata ? *record.metadata : JsonValue::empty_object());
      });
  std::vector<std::pair<std::string, float>> out;
  for (const Hit& c : candidates) out.emplace_back(*store.records().get_id(c.slot), c.distance);
  return out;
}

std::vector<std::pair<std::string, float>> searched(const VectorStore& store,
                                                    const std::vector<float>& query, size_t k,
                                                    const MetadataFilter* filter = nullptr) {
  SearchOptions options;
  options.ef = 400;  // wide enough on these small graphs for exact answers
  options.filter = filter;
  auto results = store.search_with_options(query, k, options);
  EXPECT_TRUE(results) << results.error().message();
  std::vector<std::pair<std::string, float>> out;
  for (const SearchResult& r : *results) out.emplace_back(r.id, r.distance);
  return out;
}

class StoreSearch : public testing::TestWithParam<Metric::Kind> {};

// Records spread over several frozen segments (a memory limit of one byte freezes the mutable
// segment after every write, so each batch and then each set() leaves one, and merges start),
// replacements and deletes: search answers exactly what a scan of the live records answers.
TEST_P(StoreSearch, MatchesBruteForceOverLiveRecords) {
  constexpr size_t kDim = 12;
  std::mt19937 rng(7);
  VectorStore store = store_with(GetParam(), 1);
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<StoredItem> items;
    for (int i = 0; i < 80; ++i) {
      const int n = batch * 80 + i;
      items.push_back({"id" + std::to_string(n), random_vector(rng, kDim),
                       JsonValue::object({{"group", JsonValue::integer(n % 3)}})});
    }
    ASSERT_TRUE(store.set_batch(std::move(items)));
  }
  // The first batch built the index itself; the second joined it in the mutable segment.
  ASSERT_EQ(store.segments()->frozen_count(), 4u);
  for (int n = 0; n < 150; n += 3) {
    ASSERT_TRUE(store.set("id" + std::to_string(n), random_vector(rng, kDim),
                          JsonValue::object({{"group", JsonValue::integer(7)}})));
  }
  std::vector<std::string> doomed;
  for (int n = 1; n < 400; n += 5) doomed.push_back("id" + std::to_string(n));
  ASSERT_EQ(*store.delete_batch(doomed), doomed.size());

  const MetadataFilter filter = *parse_filter(JsonValue::object({{"group", JsonValue::integer(7)}}));
  for (int q = 0; q < 20; ++q) {
    const std::vector<float> query = random_vector(rng, kDim);
    // Dead slots in the graphs guide the search but never take a live record's place.
    EXPECT_EQ(searched(store, query, 10), brute_force(store, query, 10));
    // The filtered search asks the graph for live matches only.
    EXPECT_EQ(searched(store, query, 10, &filter), brute_force(store, query, 10, &filter));
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, StoreSearch,
                         testing::Values(Metric::L2, Metric::Cosine, Metric::InnerProduct));

TEST(VectorStore, BatchReturnsUpdateSlotsFirstAndKeepsSmallBatchesInTheMutableSegment) {
  VectorStore store = store_with(Metric::L2);
  ASSERT_TRUE(store.set("a", {1, 2}, std::nullopt));
  ASSERT_TRUE(store.set("b", {3, 4}, std::nullopt));
  auto slots = store.set_batch({{"new1", {1, 1}, {}}, {"a", {5, 5}, {}}, {"new2", {2, 2}, {}}});
  ASSERT_TRUE(slots);
  EXPECT_EQ(*slots, (std::vector<uint32_t>{2, 3, 4}));  // "a" first, then the inserts in order
  EXPECT_EQ(store.segments()->frozen_count(), 0u);
  EXPECT_EQ(store.segments()->mutable_len(), 5u);
  EXPECT_EQ(store.get("a")->vector, (std::vector<float>{5, 5}));
  EXPECT_EQ(searched(store, {2, 2}, 1)[0].first, "new2");
}

// Below the limit new identifiers join the mutable segment; from it on they form one frozen
// segment of their own.
TEST(VectorStore, BatchSizeDecidesBetweenMutableSegmentAndOneFrozenSegment) {
  struct Case {
    size_t batch;
    size_t frozen;
  };
  for (const Case c : {Case{kSmallBatchLimit - 1, 0}, Case{kSmallBatchLimit, 1}}) {
    std::mt19937 rng(3);
    VectorStoreOptions options;  // small graphs: the batches are large
    options.m = 4;
    options.ef_construction = 16;
    VectorStore store = *options.build();
    ASSERT_TRUE(store.set_batch(numbered_items(0, 10, 4, rng)));  // the first index
    auto slots = store.set_batch(numbered_items(10, static_cast<int>(c.batch), 4, rng));
    ASSERT_TRUE(slots);
    ASSERT_EQ(slots->size(), c.batch);
    EXPECT_EQ(store.segments()->frozen_count(), c.frozen) << c.batch;
    EXPECT_EQ(store.segments()->mutable_len(), c.frozen ? 10 : 10 + c.batch) << c.batch;
    EXPECT_EQ(store.segments()->len(), 10 + c.batch);
    const std::string last = "id" + std::to_string(9 + c.batch);
    EXPECT_EQ(searched(store, store.get(last)->vector, 1)[0].first, last);
  }
}

// A store fed by many small batches, each frozen by a one-byte memory limit: merges cannot keep
// pace, and the writers wait at the frozen-segment limit instead of piling segments up.
TEST(VectorStore, ManySmallBatchesKeepTheFrozenSegmentCountBounded) {
  constexpr size_t kDim = 4;
  std::mt19937 rng(5);
  VectorStoreOptions options;  // small graphs keep the many merges cheap
  options.m = 4;
  options.ef_construction = 16;
  options.max_memory_bytes = 1;
  VectorStore store = *options.build();
  const size_t limit = MergePolicy().frozen_limit();
  for (int batch = 0; batch < 300; ++batch) {
    ASSERT_TRUE(store.set_batch(numbered_items(batch * 5, 5, kDim, rng)));
    ASSERT_LE(store.segments()->frozen_count(), limit) << "after batch " << batch;
  }
  EXPECT_EQ(store.segments()->len(), 1500u);
  for (int n : {0, 777, 1499}) {
    const std::string id = "id" + std::to_string(n);
    EXPECT_EQ(searched(store, store.get(id)->vector, 1)[0].first, id);
  }
}

TEST(VectorStore, WriteErrorsAndWhatSurvivesThem) {
  VectorStore store = store_with(Metric::L2);
  ASSERT_TRUE(store.set("a", {1, 2, 3}, std::nullopt));
  EXPECT_EQ(store.set("b", {1, 2}, std::nullopt).error().message(),
            "Vector dimension mismatch: store expects 3, got 2");
  // An update is applied before the inserts' lengths are checked; no insert is stored.
  auto batch = store.set_batch({{"a", {7, 7, 7}, {}}, {"c", {1, 2, 3}, {}}, {"d", {1}, {}}});
  EXPECT_EQ(batch.error().message(), "Vector 1 dimension mismatch: expected 3, got 1");
  EXPECT_EQ(store.get("a")->vector, (std::vector<float>{7, 7, 7}));
  EXPECT_FALSE(store.contains("c"));

  EXPECT_EQ(store.update("zz", std::nullopt, JsonValue()).error().message(),
            "Vector with ID 'zz' not found");
  ASSERT_TRUE(store.update("a", std::nullopt, std::nullopt));  // nothing to do
  const uint32_t slot = *store.records().get_slot("a");
  ASSERT_TRUE(store.update("a", std::nullopt, JsonValue::integer(1)));
  EXPECT_EQ(*store.records().get_slot("a"), slot);  // metadata-only keeps the slot
  ASSERT_TRUE(store.update("a", std::vector<float>{0, 0, 0}, std::nullopt));
  EXPECT_NE(*store.records().get_slot("a"), slot);
  EXPECT_EQ(store.get("a")->metadata, JsonValue::integer(1));  // kept across the new vector
}

TEST(VectorStore, EmptyAndDimensionlessStoresFindNothing) {
  VectorStore store = store_with(Metric::L2);
  auto results = store.search_with_options(std::vector<float>{1, 2}, 3, {});
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->empty());
  ASSERT_TRUE(store.set("a", {1, 2}, std::nullopt));
  ASSERT_EQ(*store.delete_batch(std::vector<std::string>{"a"}), 1u);
  results = store.search_with_options(std::vector<float>{1, 2}, 3, {});
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->empty());
  EXPECT_EQ(store.search_with_options(std::vector<float>{1}, 3, {}).error().message(),
            "Query dimension mismatch: expected 2, got 1");
}

TEST(VectorStore, RebuildIndexCoversLiveRecordsOnly) {
  VectorStore store = store_with(Metric::L2);
  std::vector<StoredItem> items;
  for (int i = 0; i < 50; ++i) items.push_back({"r" + std::to_string(i), {float(i), 0}, {}});
  ASSERT_TRUE(store.set_batch(std::move(items)));
  ASSERT_EQ(*store.delete_batch(std::vector<std::string>{"r0", "r1"}), 2u);
  ASSERT_TRUE(store.rebuild_index());
  EXPECT_EQ(store.segments()->len(), 48u);
  EXPECT_EQ(store.info().frozen_segment_count, 0u);
  EXPECT_EQ(searched(store, {0, 0}, 1)[0].first, "r2");
}

}  // namespace
}  // namespace vesk
