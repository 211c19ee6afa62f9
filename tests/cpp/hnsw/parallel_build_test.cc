// HNSWIndex::build_parallel: reproducibility up to 512 vectors, graph invariants beyond, errors.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <limits>

#include "exact_neighbors.h"
#include "graph_fixtures.h"

namespace vesk {
namespace {

using testing::random_vectors;

// Wraps the static builder with default parameters and no quantization; value() unwraps the
// result, so a failed build fails the test.
HNSWIndex build_parallel(const std::vector<std::vector<float>>& vectors, size_t dimensions,
                         Metric metric = Metric::L2, const HNSWParams& params = HNSWParams{}) {
  return HNSWIndex::build_parallel(dimensions, params, metric, false, vectors).value();
}

TEST(ParallelBuildTest, EmptyInputGivesAnEmptyIndex) {
  // No vectors leave no entry point, and a search on the empty index returns no hits rather than
  // an error.
  const HNSWIndex index = build_parallel({}, 4);
  EXPECT_EQ(index.len(), 0u);
  EXPECT_FALSE(index.entry_point().has_value());
  EXPECT_TRUE(index.search(std::vector<float>(4, 0.0f), 1, 1).value().empty());
}

TEST(ParallelBuildTest, UpTo512VectorsBuildTheSameGraphOnAnyNumberOfThreads) {
  const auto vectors = random_vectors(512, 8, 21);
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    const HNSWIndex reference = build_parallel(vectors, 8, metric);
    // Builds once more inside an arena limited to one thread and once on the default arena; both
    // must equal the reference for each of the three metrics.
    tbb::task_arena single(1);
    single.execute([&] { testing::expect_same_graph(build_parallel(vectors, 8, metric), reference); });
    testing::expect_same_graph(build_parallel(vectors, 8, metric), reference);
  }
}

TEST(ParallelBuildTest, LevelsAndGeneratorMatchRepeatedInsert) {
  const auto vectors = random_vectors(600, 4, 22);
  // 600 vectors exceed the 512 bound, so the links may differ from repeated insert, but each
  // node's level and the final generator state must not.
  const HNSWIndex built = build_parallel(vectors, 4);
  const HNSWIndex inserted = testing::build_by_insert(vectors, 4, Metric::L2);
  EXPECT_EQ(built.rng_state(), inserted.rng_state());
  for (uint32_t n = 0; n < built.len(); ++n) {
    EXPECT_EQ(built.storage().level(n), inserted.storage().level(n)) << n;
  }
  EXPECT_EQ(built.storage().level(*built.entry_point()),
            inserted.storage().level(*inserted.entry_point()));
}

TEST(ParallelBuildTest, ListsArePrunedToTheirNormalSize) {
  HNSWParams params;
  // With M=4 the limits are 8 ids at layer 0 and 4 on each upper layer.
  params.m = 4;
  params.ef_construction = 16;
  // Tight clusters make many nodes collect reverse links beyond 2*M during the build.
  const auto vectors = testing::make_clustered_data(3000, 0, 8, 3, 0.05, 23).vectors;
  const HNSWIndex index = build_parallel(vectors, 8, Metric::L2, params);
  uint8_t top = 0;
  for (uint32_t n = 0; n < index.len(); ++n) {
    // Slots are given in input order, so node n holds slot n.
    EXPECT_EQ(index.storage().slot(n), n);
    top = std::max(top, index.storage().level(n));
    EXPECT_LE(index.storage().neighbors(n).size(), 8u) << n;
    // Every node keeps at least one layer-0 link, so pruning cuts none of them off.
    EXPECT_FALSE(index.storage().neighbors(n).empty()) << n;
    for (size_t layer = 1; layer <= index.storage().level(n); ++layer) {
      EXPECT_LE(index.storage().neighbors_at_level(n, layer).size(), 4u) << n;
    }
  }
  // The entry point sits on the highest level any node reached.
  EXPECT_EQ(index.storage().level(*index.entry_point()), top);
  // Vector 1234 searched with ef 50 must find itself first.
  EXPECT_EQ(index.search(vectors[1234], 1, 50).value().at(0).slot, 1234u);
}

TEST(ParallelBuildTest, RejectsBadInputBeforeBuilding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> wrong_length = {{1, 2}, {1, 2, 3}};
  const std::vector<std::vector<float>> not_finite = {{1, 2}, {nan, 2}};
  // The second vector has length 3 against 2 dimensions, so the message names 3.
  EXPECT_EQ(HNSWIndex::build_parallel(2, HNSWParams{}, Metric::L2, false, wrong_length)
                .error()
                .display(),
            "Dimension mismatch: expected 2, got 3");
  EXPECT_TRUE(HNSWIndex::build_parallel(2, HNSWParams{}, Metric::L2, false, not_finite)
                  .error()
                  .is<HNSWError::InvalidVector>());
  // Cosine with quantization is refused as a parameter error, even with no vectors.
  EXPECT_TRUE(HNSWIndex::build_parallel(2, HNSWParams{}, Metric::Cosine, true, {})
                  .error()
                  .is<HNSWError::InvalidParams>());
  HNSWParams bad;
  bad.m = 0;
  // Parameter checks run on an empty input too.
  EXPECT_EQ(HNSWIndex::build_parallel(2, bad, Metric::L2, false, {}).error().display(),
            "Invalid parameters: M must be greater than 0");
}

TEST(ParallelBuildTest, QuantizedBuildKeepsExactVectorsUntilTrained) {
  const auto vectors = random_vectors(100, 4, 24);
  // 100 vectors are fewer than the 256 needed to train, so storage stays untrained and hands back
  // exact vectors, which lets vector 42 be found as its own nearest hit.
  const HNSWIndex index =
      HNSWIndex::build_parallel(4, HNSWParams{}, Metric::L2, true, vectors).value();
  EXPECT_TRUE(index.storage().is_sq8());
  EXPECT_FALSE(index.storage().sq8_trained());
  EXPECT_EQ(*index.storage().get_dequantized(42), vectors[42]);
  EXPECT_EQ(index.search(vectors[42], 1, 10).value().at(0).slot, 42u);
}

// Recall@10 of `index` over every 13th vector as a query, against brute force.
double sampled_recall(const HNSWIndex& index, const std::vector<std::vector<float>>& vectors,
                      Metric metric) {
  // Queries are vectors 0, 13, 26 and so on, each searched for 10 hits with ef 64; total adds the
  // exact list's size, so a short brute-force list also lowers the denominator.
  size_t hits = 0, total = 0;
  for (size_t q = 0; q < vectors.size(); q += 13) {
    const auto exact = testing::exact_top_k(metric, vectors, vectors[q], 10);
    for (const Hit& hit : index.search(vectors[q], 10, 64).value()) {
      // A hit counts once if its slot is among the exact top 10.
      hits += std::find(exact.begin(), exact.end(), hit.slot) != exact.end();
    }
    total += exact.size();
  }
  return static_cast<double>(hits) / static_cast<double>(total);
}

TEST(ParallelBuildTest, ParallelInsertExtendsAGraphAsItsInsertsWould) {
  HNSWParams params;
  params.m = 6;
  params.ef_construction = 40;
  const auto vectors = random_vectors(2600, 12, 25);
  // 600 nodes are built by insert, then the remaining 2000 are added in one parallel batch; the
  // reference inserts all 2600 one by one.
  const std::vector<std::vector<float>> first(vectors.begin(), vectors.begin() + 600);
  const std::vector<std::span<const float>> rest(vectors.begin() + 600, vectors.end());
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    HNSWIndex index = testing::build_by_insert(first, 12, metric, params);
    ASSERT_TRUE(index.insert_parallel(rest).has_value());
    const HNSWIndex inserted = testing::build_by_insert(vectors, 12, metric, params);
    ASSERT_EQ(index.len(), vectors.size());
    // Levels and the generator must match sequential insert exactly, even though the links may
    // not.
    EXPECT_EQ(index.rng_state(), inserted.rng_state());
    for (uint32_t n = 0; n < index.len(); ++n) {
      EXPECT_EQ(index.storage().level(n), inserted.storage().level(n)) << n;
      EXPECT_EQ(index.storage().slot(n), n);
      // With m=6 the layer-0 limit is 12.
      EXPECT_LE(index.storage().neighbors(n).size(), 12u) << n;
    }
    const double parallel = sampled_recall(index, vectors, metric);
    const double sequential = sampled_recall(inserted, vectors, metric);
    // The parallel links depend on thread timing; their quality must not.
    EXPECT_GE(parallel, sequential - 0.03) << metric.name();
  }
}

TEST(ParallelBuildTest, ParallelInsertRefusesBadInputBeforeChangingTheGraph) {
  HNSWIndex index = testing::build_by_insert(random_vectors(50, 2, 26), 2, Metric::L2);
  const std::vector<float> good = {1, 2}, nan = {std::numeric_limits<float>::quiet_NaN(), 2};
  // The first vector is valid and the second is NaN; the whole batch is refused and the length
  // stays 50, so not even the valid one is added.
  const std::vector<std::span<const float>> batch = {good, nan};
  EXPECT_TRUE(index.insert_parallel(batch).error().is<HNSWError::InvalidVector>());
  EXPECT_EQ(index.len(), 50u);
}

}  // namespace
}  // namespace vesk
