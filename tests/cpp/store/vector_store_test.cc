#include "vector/store/vector_store.h"

#include <gtest/gtest.h>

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

VectorStore store_with(Metric metric) {
  VectorStoreOptions options;
  options.metric = metric;
  return *options.build();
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
  for (const SlotDistance& c : candidates) out.emplace_back(*store.records().get_id(c.slot), c.distance);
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

// Records spread over several frozen segments (one per batch), the mutable segment, replacements
// and deletes: search answers exactly what a scan of the live records answers.
TEST_P(StoreSearch, MatchesBruteForceOverLiveRecords) {
  constexpr size_t kDim = 12;
  std::mt19937 rng(7);
  VectorStore store = store_with(GetParam());
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<StoredItem> items;
    for (int i = 0; i < 80; ++i) {
      const int n = batch * 80 + i;
      items.push_back({"id" + std::to_string(n), random_vector(rng, kDim),
                       JsonValue::object({{"group", JsonValue::integer(n % 3)}})});
    }
    ASSERT_TRUE(store.set_batch(std::move(items)));
  }
  ASSERT_EQ(store.segments()->frozen_count(), 4u);  // the first batch built the index itself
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

TEST(VectorStore, BatchReturnsUpdateSlotsFirstAndAddsOneFrozenSegment) {
  VectorStore store = store_with(Metric::L2);
  ASSERT_TRUE(store.set("a", {1, 2}, std::nullopt));
  ASSERT_TRUE(store.set("b", {3, 4}, std::nullopt));
  auto slots = store.set_batch({{"new1", {1, 1}, {}}, {"a", {5, 5}, {}}, {"new2", {2, 2}, {}}});
  ASSERT_TRUE(slots);
  EXPECT_EQ(*slots, (std::vector<uint32_t>{2, 3, 4}));  // "a" first, then the inserts in order
  EXPECT_EQ(store.segments()->frozen_count(), 1u);
  EXPECT_EQ(store.get("a")->vector, (std::vector<float>{5, 5}));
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
