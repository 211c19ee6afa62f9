// SQ8 graphs: training at the 256th vector, distances on codes for search and for the neighbour
// heuristic, exact distances while linking, recall after exact rescoring, and reproducible
// sequential builds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "clustered_data.h"
#include "distance/distance_types.h"
#include "distance/kernels.h"
#include "exact_neighbors.h"
#include "graph_fixtures.h"
#include "vector/hnsw/index/graph_node_distance.h"
#include "vector/hnsw/index/hnsw_index.h"
#include "vector/hnsw/index/query_distance.h"

namespace vesk {
namespace {

using testing::random_vectors;

constexpr size_t kTrainingVectors = NodeStorage::kTrainingVectors;

HNSWIndex quantized_by_insert(const std::vector<std::vector<float>>& vectors, size_t dimensions,
                              const HNSWParams& params = HNSWParams{}) {
  auto index = HNSWIndex::create(dimensions, params, Metric::L2, true).value();
  for (const auto& v : vectors) EXPECT_TRUE(index.insert(v).has_value());
  return index;
}

// The codes of trained SQ8 storage as the view graph distances read.
StridedVectors code_view(const NodeStorage& storage) {
  return {storage.data() + storage.layout().vector_offset, storage.node_size(),
          storage.dimensions(), storage.len(), &storage};
}

// The SQ8 estimate from `query` to node n, computed from the storage's parts.
float reference_estimate(const NodeStorage& storage, std::span<const float> query, uint32_t n) {
  const ScalarParams& params = *storage.sq8_params();
  const std::vector<uint8_t> codes(storage.quantized_vector(n).begin(),
                                   storage.quantized_vector(n).end());
  return params.distance_sq8(params.prepare_query(query), codes,
                             params.dequantized_norm_squared(codes), code_sum(codes));
}

TEST(SQ8GraphTest, TrainsAtThe256thVectorAndThenSearchesOnCodes) {
  constexpr size_t d = 8;
  const auto vectors = random_vectors(kTrainingVectors + 10, d, 3);
  const std::vector<std::vector<float>> before(vectors.begin(),
                                               vectors.begin() + kTrainingVectors - 1);
  HNSWIndex index = quantized_by_insert(before, d);
  const NodeStorage& storage = index.storage();

  // Untrained: the buffered vectors are exact, and so are the distances searched on them.
  ASSERT_FALSE(storage.sq8_trained());
  const std::vector<float> query = random_vectors(1, d, 99)[0];
  const auto untrained_hits = index.search(query, 5, 50).value();
  for (const auto& hit : untrained_hits) {
    EXPECT_EQ(hit.distance, std::sqrt(l2_distance_squared(query, vectors[hit.slot])));
  }

  index.insert(vectors[kTrainingVectors - 1]).value();
  ASSERT_TRUE(storage.sq8_trained());
  ASSERT_EQ(storage.norms().size(), kTrainingVectors);
  ASSERT_EQ(storage.sq8_sums().size(), kTrainingVectors);
  for (uint32_t n = 0; n < kTrainingVectors; ++n) {
    const auto codes = storage.quantized_vector(n);
    EXPECT_EQ(storage.sq8_sums()[n], code_sum(codes)) << n;
    EXPECT_EQ(storage.norms()[n], storage.sq8_params()->dequantized_norm_squared(codes)) << n;
  }
  // Nodes stored after training are encoded directly, their side values at their own index.
  for (size_t i = kTrainingVectors; i < vectors.size(); ++i) index.insert(vectors[i]).value();
  EXPECT_EQ(storage.norms().size(), vectors.size());
  const uint32_t last = static_cast<uint32_t>(vectors.size() - 1);
  EXPECT_EQ(storage.sq8_sums()[last], code_sum(storage.quantized_vector(last)));
  const std::vector<float> decoded = *storage.get_dequantized(last);
  for (size_t i = 0; i < d; ++i) {
    EXPECT_NEAR(decoded[i], vectors[last][i], storage.sq8_params()->scale) << i;
  }

  // Trained: reported distances are square roots of the SQ8 estimates, not exact ones.
  size_t inexact = 0;
  const auto trained_hits = index.search(query, 5, 50).value();
  for (const auto& hit : trained_hits) {
    EXPECT_EQ(hit.distance, std::sqrt(reference_estimate(storage, query, hit.slot)));
    inexact += hit.distance != std::sqrt(l2_distance_squared(query, vectors[hit.slot]));
  }
  EXPECT_GT(inexact, 0u);
}

TEST(SQ8GraphTest, QueryDistanceIsEstimatedForSearchAndExactForLinking) {
  constexpr size_t d = 16;
  const auto vectors = random_vectors(300, d, 5);
  const HNSWIndex index = quantized_by_insert(vectors, d);
  const NodeStorage& storage = index.storage();
  const StridedVectors codes = code_view(storage);
  const std::vector<float>& query = vectors[7];
  const QueryDistance<L2> estimated(query, codes);
  const QueryDistance<L2> exact(query, codes, QueryPrecision::Exact);
  const QueryPrep prep = *storage.prepare_query(query);
  for (uint32_t n : {0u, 7u, 150u, 299u}) {
    // Estimates are squared distances, so search never sees one below 0.
    EXPECT_EQ(estimated(n), std::max(*storage.distance_sq8(prep, n), 0.0f)) << n;
    const std::vector<float> decoded = *storage.get_dequantized(n);
    EXPECT_EQ(exact(n), l2_distance_squared(query, decoded)) << n;
  }
  // A stored training vector is estimated close to, but not exactly at, distance 0: nearer
  // than any other node.
  const float self = *storage.distance_sq8(prep, 7);
  EXPECT_NE(self, 0.0f);
  for (uint32_t n = 0; n < storage.len(); ++n) {
    if (n == 7) continue;
    EXPECT_LT(std::abs(self), estimated(n)) << n;
  }
}

TEST(SQ8GraphTest, NeighbourHeuristicComparesNodesOnCodes) {
  constexpr size_t d = 16;
  const auto vectors = random_vectors(400, d, 11);
  const HNSWIndex index = quantized_by_insert(vectors, d);
  const NodeStorage& storage = index.storage();
  const StridedVectors codes = code_view(storage);
  const GraphNodeDistance<L2> node_distance(codes);

  // Node x's decoded vector is the query; the order of requests does not change the values.
  size_t inexact = 0;
  for (uint32_t x : {3u, 200u, 3u}) {
    const std::vector<float> decoded_x = *storage.get_dequantized(x);
    for (uint32_t y : {0u, 3u, 57u, 399u}) {
      EXPECT_EQ(node_distance(x, y), reference_estimate(storage, decoded_x, y)) << x << "," << y;
      inexact += node_distance(x, y) !=
                 l2_distance_squared(decoded_x, *storage.get_dequantized(y));
    }
  }
  EXPECT_GT(inexact, 0u);

  // The index's heuristic is the shared heuristic over these node distances.
  std::vector<uint32_t> ids(40);
  for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = 10 + 3 * i;
  EXPECT_EQ(index.select_neighbors_heuristic(5, ids, 8).value(),
            select_neighbors_heuristic(5, ids, 8, GraphNodeDistance<L2>(codes)));
}

TEST(SQ8GraphTest, SequentialBuildsAreReproducible) {
  constexpr size_t d = 8;
  const auto vectors = random_vectors(500, d, 17);
  testing::expect_same_graph(quantized_by_insert(vectors, d), quantized_by_insert(vectors, d));

  // Parallel builds of at most 512 vectors run sequentially and train at the 256th.
  const auto built = [&](size_t count) {
    const std::span<const std::vector<float>> input(vectors.data(), count);
    return HNSWIndex::build_parallel(d, HNSWParams{}, Metric::L2, true, input).value();
  };
  const HNSWIndex a = built(vectors.size());
  testing::expect_same_graph(a, built(vectors.size()));
  EXPECT_TRUE(a.storage().sq8_trained());
  EXPECT_FALSE(built(kTrainingVectors - 1).storage().sq8_trained());
  EXPECT_TRUE(built(kTrainingVectors).storage().sq8_trained());
}

TEST(SQ8GraphTest, ExplicitTrainingAndItsErrors) {
  HNSWIndex empty = HNSWIndex::create(4, HNSWParams{}, Metric::L2, true).value();
  EXPECT_EQ(empty.train_quantization().error().display(),
            "Storage error: Need at least one vector to train");

  HNSWIndex small = quantized_by_insert(random_vectors(20, 4, 2), 4);
  ASSERT_TRUE(small.train_quantization().has_value());
  EXPECT_TRUE(small.storage().sq8_trained());
  EXPECT_EQ(small.storage().norms().size(), 20u);
  EXPECT_FALSE(small.train_quantization().has_value());  // parameters never change

  HNSWIndex full = HNSWIndex::create(4, HNSWParams{}, Metric::L2).value();
  full.insert(std::vector<float>{1, 2, 3, 4}).value();
  EXPECT_FALSE(full.train_quantization().has_value());

  // Too wide for SQ8: training fails and the buffered vector stays searchable.
  constexpr size_t kTooWide = ScalarParams::kMaxDimensions + 1;
  HNSWIndex wide = HNSWIndex::create(kTooWide, HNSWParams{}, Metric::L2, true).value();
  wide.insert(std::vector<float>(kTooWide, 0.5f)).value();
  EXPECT_EQ(wide.train_quantization().error().display(),
            "Storage error: SQ8 quantization supports at most 65,535 dimensions");
  EXPECT_FALSE(wide.storage().sq8_trained());
  EXPECT_EQ(*wide.storage().get_dequantized(0), std::vector<float>(kTooWide, 0.5f));
}

// Recall@10 after exact rescoring of 3k candidates, the way a quantized store answers.
class SQ8RecallTest : public ::testing::TestWithParam<bool> {};

TEST_P(SQ8RecallTest, RescoredRecallAtTenReaches95Percent) {
  constexpr size_t d = 32, kK = 10, kFetch = 30, kQueries = 100;
  const auto data = testing::make_clustered_data(5000, kQueries, d, 50, 0.5, 7);
  const HNSWIndex index =
      GetParam() ? HNSWIndex::build_parallel(d, HNSWParams{}, Metric::L2, true, data.vectors).value()
                 : quantized_by_insert(data.vectors, d);
  ASSERT_TRUE(index.storage().sq8_trained());
  size_t hits = 0;
  for (const auto& query : data.queries) {
    std::vector<std::pair<float, uint32_t>> rescored;
    const auto candidates = index.search(query, kFetch, 100).value();
    for (const auto& hit : candidates) {
      rescored.push_back({l2_distance_squared(query, data.vectors[hit.slot]), hit.slot});
    }
    std::sort(rescored.begin(), rescored.end());
    const auto truth = testing::exact_top_k(Metric::L2, data.vectors, query, kK);
    const std::unordered_set<uint32_t> expected(truth.begin(), truth.end());
    for (size_t i = 0; i < std::min(kK, rescored.size()); ++i) {
      hits += expected.count(rescored[i].second);
    }
  }
  EXPECT_GE(static_cast<double>(hits) / (kQueries * kK), 0.95);
}

INSTANTIATE_TEST_SUITE_P(InsertAndParallel, SQ8RecallTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Parallel" : "Insert"; });

}  // namespace
}  // namespace vesk
