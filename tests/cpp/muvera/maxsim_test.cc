// MaxSim against a straightforward double loop, sequential and parallel alike.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "distance/kernels.h"
#include "token_data.h"
#include "vector/muvera/maxsim.h"
#include "vector/muvera/maxsim_tile.h"

namespace vesk {
namespace {

using testing::random_tokens;

float reference_maxsim(const std::vector<std::vector<float>>& query,
                       const std::vector<std::vector<float>>& doc) {
  if (doc.empty()) return 0.0f;
  float score = 0.0f;
  for (const auto& q : query) {
    float best = -INFINITY;
    for (const auto& d : doc) {
      const float s = dot_product(q, d);
      if (s > best) best = s;
    }
    score = score + best;
  }
  return score;
}

// Token lengths that are multiples of 16 take the four-by-four tiles (where the processor has
// them), the others the row kernels; both must equal the reference bit for bit.
TEST(MaxSimTest, BatchesEqualTheReference) {
  for (const size_t dim : {33, 16, 128, 144}) {
    SCOPED_TRACE(dim);
    const auto query = random_tokens(7, dim, 100);
    std::vector<std::vector<std::vector<float>>> docs;
    for (uint32_t i = 0; i < 300; ++i) docs.push_back(random_tokens(i % 13, dim, i));
    std::vector<TokenSpans> doc_spans;
    for (const auto& doc : docs) doc_spans.push_back(token_spans(doc));
    const TokenSpans q = token_spans(query);

    const std::vector<float> sequential = maxsim_batch(q, doc_spans);
    const std::vector<float> parallel = maxsim_batch_par(q, doc_spans);
    ASSERT_EQ(sequential.size(), docs.size());
    ASSERT_EQ(parallel.size(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      const float expected = reference_maxsim(query, docs[i]);
      EXPECT_EQ(std::bit_cast<uint32_t>(sequential[i]), std::bit_cast<uint32_t>(expected)) << i;
      EXPECT_EQ(std::bit_cast<uint32_t>(parallel[i]), std::bit_cast<uint32_t>(expected)) << i;
    }
  }
  const TokenSpans q = token_spans(random_tokens(7, 16, 1));
  EXPECT_TRUE(maxsim_batch(q, {}).empty());
  EXPECT_TRUE(maxsim_batch_par(q, {}).empty());
}

TEST(MaxSimTest, SmallCasesByHand) {
  const std::vector<std::vector<float>> doc = {{1, 0}, {0, 2}, {-1, -1}};
  const struct {
    std::vector<std::vector<float>> query;
    float score;
  } cases[] = {
      {{{1, 1}}, 2.0f},                // best of 1, 2, -2
      {{{-1, 0}}, 1.0f},               // best of -1, 0, 1
      {{{1, 1}, {-1, 0}}, 3.0f},       // summed over query tokens
      {{{-1, -1}, {-1, -1}}, 4.0f},
      {{}, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maxsim(token_spans(c.query), token_spans(doc)), c.score);
  }
  EXPECT_EQ(maxsim(token_spans(cases[0].query), {}), 0.0f);
  // A NaN product never wins over a number.
  const std::vector<std::vector<float>> with_nan = {{NAN, 0}, {1, 1}};
  EXPECT_EQ(maxsim(token_spans(cases[0].query), token_spans(with_nan)), 2.0f);
}

// The tile adds in the kernels' order: values of very different magnitudes make any other
// order round differently.
TEST(MaxSimTest, TileProductsEqualTheKernelsBitForBit) {
  if (!maxsim_tiles_available()) GTEST_SKIP() << "no wide vector unit";
  for (const size_t n : {16, 48, 128}) {
    auto tokens = random_tokens(8, n, static_cast<uint32_t>(n));
    for (size_t t = 0; t < tokens.size(); ++t) {
      for (size_t i = 0; i < n; ++i) tokens[t][i] *= std::ldexp(1.0f, static_cast<int>((i * 7 + t) % 40) - 20);
    }
    tokens[5][3] = -0.0f;
    const float* queries[4] = {tokens[0].data(), tokens[1].data(), tokens[2].data(),
                               tokens[3].data()};
    const float* rows[4] = {tokens[4].data(), tokens[5].data(), tokens[6].data(),
                            tokens[7].data()};
    float out[4][4];
    dot_products_of_four(queries, rows, n, out);
    for (size_t q = 0; q < 4; ++q) {
      for (size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(std::bit_cast<uint32_t>(out[q][r]),
                  std::bit_cast<uint32_t>(dot_product(queries[q], rows[r], n)))
            << n << " " << q << " " << r;
      }
    }
  }
}

}  // namespace
}  // namespace vesk
