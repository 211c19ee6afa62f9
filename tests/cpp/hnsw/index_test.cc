// HNSWIndex creation, insert, search and their error cases.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph_fixtures.h"
#include "vector/hnsw/index/level_sampler.h"
#include "vector/hnsw/query_buffers.h"

namespace vesk {
namespace {

using testing::build_by_insert;
using testing::random_vectors;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

HNSWIndex empty_index(size_t dimensions, Metric metric = Metric::L2) {
  return HNSWIndex::create(dimensions, HNSWParams{}, metric).value();
}

TEST(LevelSamplerTest, DrawsTheDocumentedLevels) {
  // u = (state >> 32) * 2^-32; level = trunc(-ln(u) * ml), capped at max_level - 1.
  EXPECT_EQ(level_from_state(uint64_t{0x80000000} << 32, 0.36067376f, 8), 0);      // u = 0.5
  // Worked: u = 2^-14 gives -ln u = 14 ln 2 ≈ 9.70, times 0.36067376 ≈ 3.5, truncated to level 3;
  // for u = 0.5 the product is about 0.25, hence level 0.
  EXPECT_EQ(level_from_state(uint64_t{0x00040000} << 32, 0.36067376f, 8), 3);      // u = 2^-14
  // u = 0 makes -ln u infinite, so the level is the cap, max_level - 1, which is 7 here and 199
  // with a cap of 200.
  EXPECT_EQ(level_from_state(0, 0.36067376f, 8), 7);                               // u = 0
  EXPECT_EQ(level_from_state(0, 0.36067376f, 200), 199);                           // ln 0: saturates
  EXPECT_EQ(level_from_state(~uint64_t{0}, 0.36067376f, 8), 0);                    // u rounds to 1
  // The level generator steps as state * multiplier + 1 in wrapping 64-bit arithmetic, so each
  // draw depends only on the previous state.
  EXPECT_EQ(advance_level_generator(42), 42 * 6364136223846793005ULL + 1);
}

TEST(HNSWIndexTest, CreateRejectsInvalidParameters) {
  HNSWParams bad;
  // An ef_construction of 4 is below the default M, as the message shows, so create fails before
  // any index exists.
  bad.ef_construction = 4;
  EXPECT_EQ(HNSWIndex::create(4, bad, Metric::L2).error().display(),
            "Invalid parameters: ef_construction must be >= M");
  // The fourth argument turns on SQ8 quantization, which create accepts only with L2.
  EXPECT_EQ(HNSWIndex::create(4, HNSWParams{}, Metric::Cosine, true).error().display(),
            "Invalid parameters: SQ8 quantization only supports L2 distance function");
  EXPECT_TRUE(HNSWIndex::create(4, HNSWParams{}, Metric::L2, true).has_value());
}

TEST(HNSWIndexTest, FirstInsertBecomesTheEntryPointWithoutLinks) {
  HNSWIndex index = empty_index(2);
  EXPECT_FALSE(index.entry_point().has_value());
  EXPECT_EQ(index.insert(std::vector<float>{1, 2}).value(), 0u);
  EXPECT_EQ(index.entry_point(), 0u);
  EXPECT_TRUE(index.storage().neighbors(0).empty());
  EXPECT_EQ(index.storage().slot(0), 0u);
}

TEST(HNSWIndexTest, RejectedInsertsChangeNothing) {
  HNSWIndex index = empty_index(3);
  // Recording the generator state shows that a rejected insert does not consume a level draw.
  const uint64_t state = index.rng_state();
  // The first two hold a NaN and an infinity; the third has two values where the index expects
  // three.
  const std::vector<std::vector<float>> bad = {{1, kNaN, 0}, {kInf, 0, 0}, {1, 2}};
  EXPECT_EQ(index.insert(bad[0]).error().display(),
            "Vector contains invalid values (NaN or Infinity)");
  EXPECT_TRUE(index.insert(bad[1]).error().is<HNSWError::InvalidVector>());
  EXPECT_EQ(index.insert(bad[2]).error().display(), "Dimension mismatch: expected 3, got 2");
  EXPECT_EQ(index.len(), 0u);
  EXPECT_EQ(index.rng_state(), state);
  EXPECT_FALSE(index.entry_point().has_value());
}

TEST(HNSWIndexTest, SameInputsBuildTheSameGraph) {
  // One fixed seed gives both builds the same 1500 vectors, and with the level generator seeded
  // from the parameters each metric must give identical graphs.
  const auto vectors = random_vectors(1500, 8, 3);
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    testing::expect_same_graph(build_by_insert(vectors, 8, metric),
                               build_by_insert(vectors, 8, metric));
  }
}

TEST(HNSWIndexTest, GraphInvariantsHold) {
  HNSWParams params;
  // With m = 4, level-0 lists may hold at most 8 neighbours and upper lists at most 4, the bounds
  // checked below.
  params.m = 4;
  params.ef_construction = 16;
  const HNSWIndex index = build_by_insert(random_vectors(2000, 8, 5), 8, Metric::L2, params);
  const auto& storage = index.storage();
  uint8_t top = 0;
  for (uint32_t n = 0; n < index.len(); ++n) {
    top = std::max(top, storage.level(n));
    EXPECT_LE(storage.neighbors(n).size(), 8u);
    for (size_t layer = 1; layer <= storage.level(n); ++layer) {
      EXPECT_LE(storage.neighbors_at_level(n, layer).size(), 4u);
    }
    for (uint32_t v : storage.neighbors(n)) EXPECT_NE(v, n);
  }
  // 2000 nodes are expected to reach above level 0, and the entry point must sit on the highest
  // level any node reached.
  EXPECT_GT(top, 0);
  EXPECT_EQ(storage.level(*index.entry_point()), top);
}

TEST(HNSWIndexTest, DuplicateVectorsAreLinkedToEachOther) {
  HNSWIndex index = empty_index(2);
  const std::vector<float> v = {0.5f, 0.5f};
  index.insert(v).value();
  index.insert(v).value();
  // With two nodes, each one's only candidate is the other, so the first level-0 entry is the
  // reverse link.
  EXPECT_EQ(index.storage().neighbors(0)[0], 1u);
  EXPECT_EQ(index.storage().neighbors(1)[0], 0u);
  const auto hits = index.search(v, 2, 10).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].distance, 0.0f);
  EXPECT_EQ(hits[1].distance, 0.0f);
}

TEST(HNSWIndexTest, HigherLevelNodeLinksToTheOldEntryPointAndReplacesIt) {
  // Find a seed whose first draw is level 0 and second is above 0.
  HNSWParams params;
  // Scans seeds upward, simulating the first two draws with the level helpers tested above, until
  // node 0 lands on level 0 and node 1 above it; the loop has no bound and ends only when such a
  // seed is found.
  for (uint64_t seed = 0;; ++seed) {
    const uint64_t s1 = advance_level_generator(seed);
    const uint64_t s2 = advance_level_generator(s1);
    if (level_from_state(s1, params.ml, 8) == 0 && level_from_state(s2, params.ml, 8) > 0) {
      params.seed = seed;
      break;
    }
  }
  HNSWIndex index = HNSWIndex::create(2, params, Metric::L2).value();
  index.insert(std::vector<float>{0, 0}).value();
  index.insert(std::vector<float>{1, 0}).value();
  const size_t level = index.storage().level(1);
  ASSERT_GT(level, 0u);
  // Node 1's level exceeds node 0's, so it takes over as entry point.
  EXPECT_EQ(index.entry_point(), 1u);
  for (size_t layer = 0; layer <= level; ++layer) {
    ASSERT_EQ(index.storage().neighbors_at_level(1, layer).size(), 1u) << layer;
    EXPECT_EQ(index.storage().neighbors_at_level(1, layer)[0], 0u);
    // The old entry point receives the reverse link even above its own level.
    EXPECT_EQ(index.storage().neighbors_at_level(0, layer)[0], 1u);
  }
}

TEST(HNSWIndexTest, SearchValidatesItsArguments) {
  HNSWIndex index = empty_index(2);
  const std::vector<float> q = {0, 0};
  EXPECT_EQ(index.search(q, 0, 10).error().display(),
            "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k");
  EXPECT_TRUE(index.search(q, 10, 9).error().is<HNSWError::InvalidSearchParams>());
  // Parameters are checked before the query, and an empty index is not an error.
  EXPECT_TRUE(index.search(std::vector<float>{kNaN}, 0, 0).error().is<HNSWError::InvalidSearchParams>());
  // With valid parameters an empty index answers with an empty list.
  EXPECT_TRUE(index.search(q, 1, 1).value().empty());
  index.insert(q).value();
  // A one-value query against the two-dimensional index is a dimension mismatch.
  EXPECT_EQ(index.search(std::vector<float>{1}, 1, 1).error().display(),
            "Dimension mismatch: expected 2, got 1");
  EXPECT_TRUE(index.search(std::vector<float>{0, kInf}, 1, 1).error().is<HNSWError::InvalidVector>());
}

TEST(HNSWIndexTest, SmallIndexesReturnWhatTheyHold) {
  HNSWIndex index = empty_index(2);
  index.insert(std::vector<float>{3, 4}).value();
  auto one = index.search(std::vector<float>{0, 0}, 5, 5).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].slot, 0u);
  EXPECT_EQ(one[0].distance, 5.0f);  // reported L2 distance is the square root
  index.insert(std::vector<float>{1, 1}).value();
  index.insert(std::vector<float>{-2, 0}).value();
  // The query equals node 1, so it comes first at distance 0; (-2, 0) follows at sqrt(10) ≈ 3.16
  // and (3, 4) at sqrt(13) ≈ 3.61.
  const auto hits = index.search(std::vector<float>{1, 1}, 10, 10).value();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].slot, 1u);
  EXPECT_LE(hits[1].distance, hits[2].distance);
}

TEST(HNSWIndexTest, SearchAnswersWithTheNodesSlots) {
  HNSWIndex index = empty_index(2);
  index.insert(std::vector<float>{0, 0}).value();
  index.insert(std::vector<float>{5, 5}).value();
  // Node 1's slot becomes 77, and search reports slots rather than node ids, so the nearest hit to
  // (5, 4) is 77.
  index.set_slot(1, 77);
  EXPECT_EQ(index.search(std::vector<float>{5, 4}, 1, 1).value().at(0).slot, 77u);
}

// With only 40 vectors the SQ8 index is untrained, so distances come from the stored floats: ef 40
// covers every node, and vector 17 is found as itself, slot 17 by default, at distance 0.
TEST(HNSWIndexTest, UntrainedQuantizedIndexSearchesTheExactVectors) {
  HNSWIndex index = HNSWIndex::create(4, HNSWParams{}, Metric::L2, true).value();
  const auto vectors = random_vectors(40, 4, 13);
  for (const auto& v : vectors) index.insert(v).value();
  const auto hit = index.search(vectors[17], 1, 40).value().at(0);
  EXPECT_EQ(hit.slot, 17u);
  EXPECT_EQ(hit.distance, 0.0f);
}

TEST(HNSWIndexTest, ReportedDistancesFollowTheMetric) {
  for (Metric metric : {Metric::Cosine, Metric::InnerProduct}) {
    HNSWIndex index = empty_index(2, metric);
    index.insert(std::vector<float>{2, 0}).value();
    const auto hit = index.search(std::vector<float>{3, 0}, 1, 1).value().at(0);
    // (2, 0) and (3, 0) point the same way, so the cosine distance is 0; inner product is reported
    // as the negated dot product, -(2 * 3) = -6.
    EXPECT_EQ(hit.distance, metric == Metric::Cosine ? 0.0f : -6.0f);
  }
}

TEST(HNSWIndexTest, ZeroVectorsUnderCosineSortLast) {
  HNSWIndex index = empty_index(2, Metric::Cosine);
  index.insert(std::vector<float>{0, 0}).value();
  index.insert(std::vector<float>{1, 0}).value();
  index.insert(std::vector<float>{0, 1}).value();
  // Query (1, 0.1) is nearest in direction to (1, 0), then (0, 1); the zero vector has no
  // direction, gets a NaN distance and comes last.
  const auto hits = index.search(std::vector<float>{1, 0.1f}, 3, 3).value();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].slot, 1u);
  EXPECT_TRUE(std::isnan(hits[2].distance));
}

TEST(HNSWIndexTest, SearchLayerSearchesDuplicateEntryPointsOnce) {
  const HNSWIndex index = build_by_insert(random_vectors(50, 4, 9), 4, Metric::L2);
  // Node 3 appears three times; ef 100 exceeds the 50 nodes, so layer 0 is searched until every
  // reachable node is in the result.
  const uint32_t entries[] = {3, 3, 7, 3};
  const auto found = index.search_layer(std::vector<float>(4, 0.0f), entries, 100, 0).value();
  // Every node is reached exactly once: the repeated entry point is not evaluated twice.
  ASSERT_EQ(found.size(), 50u);
  std::vector<bool> seen(50);
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_FALSE(seen[found[i].node_id]) << found[i].node_id;
    seen[found[i].node_id] = true;
    if (i > 0) {
      EXPECT_LE(found[i - 1].distance, found[i].distance);
    }
  }
}

TEST(VisitedListTest, GenerationWrapClearsStamps) {
  VisitedList visited;
  visited.begin(4);
  visited.test_and_mark(2);
  // Forces the generation to two below the wrap so the next two begin calls reach 0xFFFFFFFF and
  // then wrap.
  visited.set_generation_for_test(0xFFFFFFFEu);
  visited.begin(4);
  visited.test_and_mark(1);  // stamped with 0xFFFFFFFF
  EXPECT_EQ(visited.generation(), 0xFFFFFFFFu);
  // The wrap restarts the generation at 1 and clears every stamp, so neither node 2's older stamp
  // nor node 1's 0xFFFFFFFF stamp reads as visited.
  visited.begin(4);
  EXPECT_EQ(visited.generation(), 1u);
  for (uint32_t n = 0; n < 4; ++n) EXPECT_FALSE(visited.is_visited(n)) << n;
}

TEST(VisitedListTest, SearchesAfterTheWrapStillFindEverything) {
  const HNSWIndex index = build_by_insert(random_vectors(30, 4, 11), 4, Metric::L2);
  {
    QueryBuffersLease buffers;
    // The lease ends with the block, leaving this thread's buffers two generations below the wrap
    // for the searches below to take.
    buffers->visited.set_generation_for_test(0xFFFFFFFEu);
  }
  for (int i = 0; i < 3; ++i) {
    // k and ef equal the node count of 30, so each of the three searches, run across the wrap,
    // must still return every node.
    EXPECT_EQ(index.search(std::vector<float>(4, 0.0f), 30, 30).value().size(), 30u);
  }
}

// Two live leases on one thread abort with "already in use", so a lease must end before another is
// taken on that thread.
TEST(QueryBuffersDeathTest, ReentrantUseIsFatal) {
  EXPECT_DEATH(
      {
        QueryBuffersLease outer;
        QueryBuffersLease inner;
      },
      "already in use");
}

}  // namespace
}  // namespace vesk
