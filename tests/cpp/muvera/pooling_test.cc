// Token pooling: when it applies, how many tokens it keeps, the initialisation and the means.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "token_data.h"
#include "vector/muvera/pooling.h"

namespace vesk {
namespace {

using testing::random_tokens;

TEST(PoolingTest, TokenCountsAfterPooling) {
  const struct {
    size_t tokens;
    size_t factor;
    size_t at_most;
    bool unchanged;
  } cases[] = {
      {5, 2, 3, false}, {3, 2, 2, false}, {5, 1, 5, true},  {5, 0, 5, true},
      {1, 4, 1, true},  {0, 2, 0, true},  {2, 2, 1, false}, {40, 4, 10, false},
      {40, 255, 1, false}, {7, 6, 2, false},
  };
  for (const auto& c : cases) {
    const auto tokens = random_tokens(c.tokens, 6, uint32_t(c.tokens * 7 + c.factor));
    const auto pooled = pool_tokens(token_spans(tokens), c.factor);
    EXPECT_LE(pooled.size(), c.at_most) << c.tokens << "/" << c.factor;
    if (c.tokens > 0) {
      EXPECT_GE(pooled.size(), 1u);
    }
    if (c.unchanged) {
      EXPECT_EQ(pooled, tokens) << c.tokens << "/" << c.factor;
    }
    for (const auto& t : pooled) EXPECT_EQ(t.size(), 6u);
  }
}

TEST(PoolingTest, FarthestFirstStartsAtTheLargestNormAndPrefersLaterTies) {
  const std::vector<std::vector<float>> tokens = {
      {1, 0}, {0, 3}, {0, -3}, {5, 5}, {5, 5}, {-4, 0}};
  // Largest norm: the two (5, 5) tokens tie; the later one wins. The farthest from it is
  // (-4, 0) (106); then (1, 0), (0, 3) and (0, -3) are all 25 from their nearest centre, and the
  // last of them wins.
  EXPECT_EQ(kmeans_farthest_first_init(token_spans(tokens), 3), (std::vector<uint32_t>{4, 5, 2}));
  // Equal distances: the later token.
  const std::vector<std::vector<float>> line = {{0}, {-1}, {1}};
  EXPECT_EQ(kmeans_farthest_first_init(token_spans(line), 2), (std::vector<uint32_t>{2, 1}));
}

TEST(PoolingTest, SeparatedGroupsPoolToTheirMeans) {
  // Three tight, far-apart groups; 7 tokens with factor 3 make k = 3.
  const std::vector<std::vector<float>> tokens = {
      {10, 0}, {11, 0}, {0, 10}, {0, 12}, {-10, -10}, {-12, -10}, {-11, -10}};
  const std::vector<uint32_t> assignment = kmeans_clustering(token_spans(tokens), 3);
  ASSERT_EQ(assignment.size(), 7u);
  EXPECT_EQ(assignment[0], assignment[1]);
  EXPECT_EQ(assignment[2], assignment[3]);
  EXPECT_EQ(assignment[4], assignment[5]);
  EXPECT_EQ(assignment[5], assignment[6]);
  EXPECT_NE(assignment[0], assignment[2]);
  EXPECT_NE(assignment[0], assignment[4]);

  auto pooled = pool_tokens(token_spans(tokens), 3);
  std::sort(pooled.begin(), pooled.end());
  EXPECT_EQ(pooled, (std::vector<std::vector<float>>{{-11, -10}, {0, 11}, {10.5f, 0}}));
}

TEST(PoolingTest, EmptyClustersAreDroppedAndMeansFollowClusterOrder) {
  const std::vector<std::vector<float>> tokens = {{1, 1}, {3, 3}, {8, 0}};
  const std::vector<uint32_t> assignment = {2, 2, 0};
  EXPECT_EQ(mean_pool_clusters(token_spans(tokens), assignment, 4),
            (std::vector<std::vector<float>>{{8, 0}, {2, 2}}));
  // Identical tokens leave initial centres without members: fewer tokens than k come out.
  const std::vector<std::vector<float>> same(6, std::vector<float>{1, 2});
  EXPECT_EQ(pool_tokens(token_spans(same), 2), (std::vector<std::vector<float>>{{1, 2}}));
}

}  // namespace
}  // namespace vesk
