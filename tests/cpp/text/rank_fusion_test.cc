/*
 * Tests for weighted_reciprocal_rank_fusion and its subscore variant. An id at rank r on one side
 * earns that side's weight times 1/(60 + r), and the default weights are 0.5 each. The alpha
 * argument weights the vector side, with 1 - alpha going to the text side, and it is clamped to
 * [0, 1]. The fifth argument replaces the 60. The fused union is sorted by score and cut to k.
 */
#include "text/rank_fusion.h"

#include <gtest/gtest.h>

#include <map>

#include "common/str_cat.h"

namespace vesk {
namespace {

// Rank comes from position in the list, not from the given scores: "b" has the larger vector score
// but is second, so it gets 0.5/62, while "a", first on both sides, gets 0.5/61 twice.
TEST(RankFusion, FirstInBothListsScoresOneOverSixtyOne) {
  auto fused = weighted_reciprocal_rank_fusion({{"a", 0.1f}, {"b", 0.2f}}, {{"a", 3.0f}}, 10,
                                               std::nullopt, std::nullopt);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].first, "a");
  const float expected = 0.5f * (1.0f / 61.0f) + 0.5f * (1.0f / 61.0f);
  EXPECT_EQ(fused[0].second, expected);
  EXPECT_NEAR(fused[0].second, 0.016393f, 1e-6f);
  EXPECT_EQ(fused[1].second, 0.5f * (1.0f / 62.0f));
}

TEST(RankFusion, AlphaMovesTheBalanceAndIsClamped) {
  const RankedList vectors = {{"v", 0.1f}}, texts = {{"t", 9.0f}};
  // Alpha 7 behaves exactly like 1, which shows the clamp; the text-only id stays in the result
  // with weight 1 - alpha = 0, so its score is exactly 0.
  for (float alpha : {1.0f, 7.0f}) {
    auto fused = weighted_reciprocal_rank_fusion(vectors, texts, 10, alpha, std::nullopt);
    ASSERT_EQ(fused.size(), 2u);
    EXPECT_EQ(fused[0].first, "v");
    EXPECT_EQ(fused[1], (std::pair<std::string, float>{"t", 0.0f}));
  }
  for (float alpha : {0.0f, -3.0f}) {
    auto fused = weighted_reciprocal_rank_fusion(vectors, texts, 10, alpha, std::nullopt);
    EXPECT_EQ(fused[0].first, "t");
    EXPECT_EQ(fused[1].second, 0.0f);
  }
  // A constant of 1 in place of 60 gives the top rank 0.5 * 1/(1 + 1).
  auto custom = weighted_reciprocal_rank_fusion(vectors, {}, 10, std::nullopt, 1u);
  EXPECT_EQ(custom[0].second, 0.5f * (1.0f / 2.0f));
}

TEST(RankFusion, TruncatesTheUnionToK) {
  RankedList vectors, texts;
  for (int i = 0; i < 5; ++i) {
    vectors.emplace_back(str_cat("v", i), 0.0f);
    texts.emplace_back(str_cat("t", i), 0.0f);
  }
  // Ten distinct ids are cut to the k = 7 best, in non-increasing score order.
  auto fused = weighted_reciprocal_rank_fusion(vectors, texts, 7, std::nullopt, std::nullopt);
  ASSERT_EQ(fused.size(), 7u);
  for (size_t i = 1; i < fused.size(); ++i) EXPECT_GE(fused[i - 1].second, fused[i].second);
  EXPECT_TRUE(weighted_reciprocal_rank_fusion({}, {}, 3, std::nullopt, std::nullopt).empty());
}

TEST(RankFusion, SubscoresCarryEachSidesValue) {
  // "both" appears twice on the vector side; it ranks first because it scores on both sides.
  auto fused = weighted_reciprocal_rank_fusion_with_subscores(
      {{"both", 0.25f}, {"vector", 0.5f}, {"both", 0.75f}}, {{"text", 4.0f}, {"both", 2.0f}}, 10,
      std::nullopt, std::nullopt);
  std::map<std::string, HybridResult> by_id;
  for (const HybridResult& result : fused) by_id[result.id] = result;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["both"].semantic_score, 0.75f);  // the last occurrence wins
  EXPECT_EQ(by_id["both"].keyword_score, 2.0f);
  EXPECT_EQ(by_id["vector"].semantic_score, 0.5f);
  // A side where the id is absent leaves that subscore empty rather than zero.
  EXPECT_FALSE(by_id["vector"].keyword_score);
  EXPECT_EQ(by_id["text"].keyword_score, 4.0f);
  EXPECT_FALSE(by_id["text"].semantic_score);
  EXPECT_EQ(fused.front().id, "both");
}

}  // namespace
}  // namespace vesk
