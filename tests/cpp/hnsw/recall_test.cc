// Search quality: recall@10 against exact brute force on seeded clustered data, for every
// metric and for graphs built by repeated insert and by the parallel builder.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <unordered_set>

#include "clustered_data.h"
#include "exact_neighbors.h"
#include "distance/metric.h"
#include "vector/hnsw/index/hnsw_index.h"

namespace vesk {
namespace {

// 20000 vectors in 64 dimensions, 200 queries, top 10 searched with ef 100.
constexpr size_t kCount = 20000;
constexpr size_t kQueries = 200;
constexpr size_t kDimensions = 64;
constexpr size_t kK = 10;
constexpr size_t kEf = 100;

// A function-local static, so the clustered data is generated once and shared by all six metric
// and build combinations.
const testing::ClusteredData& data() {
  static const auto shared = testing::make_clustered_data(kCount, kQueries, kDimensions, 100, 0.5, 7);
  return shared;
}

enum class Build { Insert, Parallel };

HNSWIndex build(Metric metric, Build how) {
  if (how == Build::Parallel) {
    return HNSWIndex::build_parallel(kDimensions, HNSWParams{}, metric, false, data().vectors)
        .value();
  }
  auto index = HNSWIndex::create(kDimensions, HNSWParams{}, metric).value();
  // Each insert is checked, but a failure does not stop the build.
  for (const auto& v : data().vectors) EXPECT_TRUE(index.insert(v).has_value());
  return index;
}

class RecallTest : public ::testing::TestWithParam<std::tuple<Metric::Kind, Build>> {};

TEST_P(RecallTest, ReachesRecallAtTenOf95Percent) {
  const Metric metric(std::get<0>(GetParam()));
  const HNSWIndex index = build(metric, std::get<1>(GetParam()));
  size_t hits = 0;
  for (const auto& query : data().queries) {
    const auto truth = testing::exact_top_k(metric, data().vectors, query, kK);
    const std::unordered_set<uint32_t> expected(truth.begin(), truth.end());
    const auto found = index.search(query, kK, kEf).value();
    // Every query must return a full 10 hits, so the recall denominator 200 * 10 is exact.
    ASSERT_EQ(found.size(), kK);
    for (const auto& hit : found) hits += expected.count(hit.slot);
  }
  // For example, 1920 hits out of 2000 give 0.96.
  const double recall = static_cast<double>(hits) / (kQueries * kK);
  EXPECT_GE(recall, 0.95) << metric.name();
}

INSTANTIATE_TEST_SUITE_P(
    AllMetrics, RecallTest,
    ::testing::Combine(::testing::Values(Metric::L2, Metric::Cosine, Metric::InnerProduct),
                       ::testing::Values(Build::Insert, Build::Parallel)),
    [](const auto& info) {
      // Names each case by the metric name followed by Insert or Parallel.
      return std::string(Metric(std::get<0>(info.param)).name()) +
             (std::get<1>(info.param) == Build::Insert ? "Insert" : "Parallel");
    });

}  // namespace
}  // namespace vesk
