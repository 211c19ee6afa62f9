// Writes whose vector the index would refuse fail before they change anything, and the store
// stays searchable afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vector/store/vector_store.h"

namespace vesk {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Item i gets the vector {i, 1}, except at bad_at, which gets bad. A bad_at of n or more leaves
// every item valid.
std::vector<StoredItem> batch(const std::string& prefix, size_t n, size_t bad_at,
                              std::vector<float> bad) {
  std::vector<StoredItem> items;
  for (size_t i = 0; i < n; ++i) {
    items.push_back({prefix + std::to_string(i), i == bad_at ? bad : std::vector<float>{float(i), 1},
                     JsonValue::empty_object()});
  }
  return items;
}

// The observable state a refused write must leave as it was.
struct Snapshot {
  size_t len, dimensions, slots;
  bool indexed;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const VectorStore& store) {
  // indexed records only whether the store has built segments yet, not their contents.
  return {store.len(), store.dimensions(), store.records().slot_count(), store.segments() != nullptr};
}

struct Refusal {
  const char* name;
  std::function<void(VectorStore&)> setup;
  std::function<Result<void>(VectorStore&)> write;
  const char* message;
};

// Drops the value of any result type, so writes with different return types fit the one write
// signature in Refusal.
Result<void> done(auto result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

const char* const kInvalid = "Vector contains invalid values (NaN or Infinity)";

class WriteRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(WriteRefusal, ChangesNothingAndLeavesTheStoreSearchable) {
  const Refusal& refusal = GetParam();
  VectorStore store = *VectorStoreOptions().build();
  refusal.setup(store);
  const Snapshot before = snapshot(store);
  // Kept so a refused replacement of "a" can be checked against the vector it had before.
  const std::optional<StoredItem> a_before = store.get("a");

  auto written = refusal.write(store);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), refusal.message);
  EXPECT_EQ(snapshot(store), before);
  if (a_before) {
    EXPECT_EQ(store.get("a")->vector, a_before->vector);
  }

  // Still usable: a good write is found by a search, also after the index is rebuilt.
  ASSERT_TRUE(store.set("good", {0.5f, 0.5f}, std::nullopt));
  // Round 0 searches the index as the write left it, and round 1 searches it after a rebuild; the
  // rebuild after round 1 must succeed as well.
  for (int round = 0; round < 2; ++round) {
    auto results = store.search_with_options(std::vector<float>{0.5f, 0.5f}, 1, {});
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_FALSE(results->empty());
    EXPECT_EQ(results->front().id, "good");
    ASSERT_TRUE(store.rebuild_index());
  }
}

void nothing(VectorStore&) {}
void one_record(VectorStore& store) { ASSERT_TRUE(store.set("a", {1, 2}, std::nullopt)); }
// Records without an index: a first batch that failed part-way on a wrong length.
void unindexed_record(VectorStore& store) {
  // The failure leaves "a" stored but builds no segments, which gives a record with no index for
  // the last case.
  auto failed = store.set_batch({{"a", {1, 2}, {}}, {"short", {1}, {}}});
  ASSERT_EQ(failed.error().message(), "Vector dimension mismatch: expected 2, got 1");
  ASSERT_TRUE(store.contains("a") && store.segments() == nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteRefusal,
    testing::Values(
        Refusal{"EmptyFirstVector", nothing,
                [](VectorStore& s) { return done(s.set("a", {}, std::nullopt)); },
                "Vector dimension must be greater than 0"},
        Refusal{"EmptyVectorOfKnownDimension", one_record,
                [](VectorStore& s) { return done(s.set("b", {}, std::nullopt)); },
                "Vector dimension mismatch: store expects 2, got 0"},
        Refusal{"NaNFirstVectorFixesNoDimension", nothing,
                [](VectorStore& s) { return done(s.set("a", {kNaN, 1}, std::nullopt)); },
                "Segment insert failed: Vector contains invalid values (NaN or Infinity)"},
        Refusal{"InfiniteReplacement", one_record,
                [](VectorStore& s) { return done(s.set("a", {kInf, 1}, std::nullopt)); },
                "Segment insert failed: Vector contains invalid values (NaN or Infinity)"},
        Refusal{"NaNUpdateKeepsTheOldVector", one_record,
                [](VectorStore& s) { return s.update("a", std::vector<float>{kNaN, 1}, std::nullopt); },
                "Segment insert failed: Vector contains invalid values (NaN or Infinity)"},
        Refusal{"EmptyFirstBatch", nothing,
                [](VectorStore& s) { return done(s.set_batch({{"a", {}, {}}})); },
                "Vector dimension must be greater than 0"},
        Refusal{"NaNInLargeFirstBatch", nothing,
                [](VectorStore& s) { return done(s.set_batch(batch("n", 150, 120, {kNaN, 1}))); },
                "Segment parallel build failed: Vector contains invalid values (NaN or Infinity)"},
        Refusal{"InfinityInLaterBatch", one_record,
                [](VectorStore& s) { return done(s.set_batch(batch("n", 20, 19, {1, -kInf}))); },
                "Batch parallel build failed: Vector contains invalid values (NaN or Infinity)"},
        Refusal{"WrongLengthBeforeValuesInLaterBatch", one_record,
                [](VectorStore& s) {
                  // Item 1 holds a NaN, yet the wrong length of item 3 is the error reported,
                  // because the lengths of the whole batch are checked before any value.
                  auto items = batch("n", 5, 1, {kNaN, 1});
                  items[3].vector = {1, 2, 3};
                  return done(s.set_batch(std::move(items)));
                },
                "Vector 3 dimension mismatch: expected 2, got 3"},
        Refusal{"NaNBatchUpdateOfIndexedRecord", one_record,
                [](VectorStore& s) { return done(s.set_batch({{"a", {kNaN, 1}, {}}})); },
                "Segment insert failed: Vector contains invalid values (NaN or Infinity)"},
        Refusal{"NaNBatchUpdateWithoutIndex", unindexed_record,
                [](VectorStore& s) { return done(s.set_batch({{"a", {kNaN, 1}, {}}})); },
                kInvalid}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Updates processed before a refused insert stay applied, as for any batch failing part-way.
TEST(WriteRefusal, EarlierBatchUpdatesStayApplied) {
  VectorStore store = *VectorStoreOptions().build();
  ASSERT_TRUE(store.set("a", {1, 2}, std::nullopt));
  // The update of "a" comes before the refused insert of "b".
  auto failed = store.set_batch({{"a", {3, 4}, {}}, {"b", {kNaN, 0}, {}}});
  EXPECT_EQ(failed.error().message(),
            "Batch parallel build failed: Vector contains invalid values (NaN or Infinity)");
  // The update stays applied although the batch failed.
  EXPECT_EQ(store.get("a")->vector, (std::vector<float>{3, 4}));
  EXPECT_FALSE(store.contains("b"));
}

// A zero vector is a valid vector; under cosine its distance is NaN, sorted last.
TEST(WriteRefusal, ZeroVectorUnderCosineIsStored) {
  // Cosine of a zero vector divides by a zero norm.
  VectorStore store = *VectorStoreOptions().with_metric(Metric::Cosine).build();
  ASSERT_TRUE(store.set("zero", {0, 0}, std::nullopt));
  ASSERT_TRUE(store.set("x", {1, 0}, std::nullopt));
  auto results = store.search_with_options(std::vector<float>{1, 0}, 2, {});
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ(results->front().id, "x");
  // The zero vector's NaN distance sorts after the finite distance of "x".
  EXPECT_TRUE(std::isnan(results->back().distance));
}

TEST(WriteRefusal, DimensionBeyondU32IsRefused) {
  VectorStoreOptions options;
  // 2 to the 32 is one past the largest u32, so build refuses it.
  options.dimensions = size_t{1} << 32;
  EXPECT_EQ(options.build().error().message(), "dimensions overflow u32");
  // The largest u32 value itself is accepted.
  options.dimensions = UINT32_MAX;
  EXPECT_TRUE(options.build());
}

}  // namespace
}  // namespace vesk
