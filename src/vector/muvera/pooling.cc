/*
 * Shrinks a token set by clustering. pool_tokens picks k = ceil(n / f) and either copies the
 * tokens or runs k-means. The k-means step seeds centres by farthest-first picks, reassigns every
 * token to its nearest centre and recomputes the means. It repeats until the assignment settles,
 * stalls or reaches the round limit, then averages each non-empty cluster. The iteration and the
 * final pooling share update_means, so both compute means with the same arithmetic.
 */
#include "vector/muvera/pooling.h"

#include <limits>

#include "distance/kernels.h"

namespace vesk {

namespace {

constexpr int kMaxRounds = 10;
// From this round on (counting from 0) a round that changes no fewer assignments than the one
// before ends the iteration: the clustering is oscillating rather than converging.
constexpr int kFirstStallCheckRound = 3;

// Index of the largest value; ties go to the later index.
size_t last_argmax(std::span<const float> values) {
  // Requires a non-empty span. Because the test is >=, an equal value moves the result forward, so
  // ties go to the later index.
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] >= values[best]) best = i;
  }
  return best;
}

std::vector<float> copy_of(TokenSpan token) { return {token.begin(), token.end()}; }

// Per cluster: the mean of its members (sum, then each value times 1/count in f32); clusters
// without members keep their entry of `means` unchanged. Returns the member counts.
std::vector<uint32_t> update_means(std::span<const TokenSpan> tokens,
                                   std::span<const uint32_t> assignment,
                                   std::vector<std::vector<float>>& means) {
  // Requires at least one token; every token is taken to have the first token's length.
  const size_t dim = tokens.front().size();
  std::vector<std::vector<float>> sums(means.size(), std::vector<float>(dim, 0.0f));
  std::vector<uint32_t> counts(means.size(), 0);
  for (size_t t = 0; t < tokens.size(); ++t) {
    std::vector<float>& sum = sums[assignment[t]];
    for (size_t i = 0; i < dim; ++i) sum[i] += tokens[t][i];
    ++counts[assignment[t]];
  }
  for (size_t c = 0; c < means.size(); ++c) {
    if (counts[c] == 0) continue;
    // Multiplies by the f32 reciprocal rather than dividing; e.g. 3 members scale by 1/3 rounded
    // to f32.
    const float inverse = 1.0f / static_cast<float>(counts[c]);
    for (float& v : sums[c]) v *= inverse;
    means[c] = std::move(sums[c]);
  }
  return counts;
}

}  // namespace

// nearest first holds squared norms, to choose the first centre. After that it holds each token's
// squared distance to its closest chosen centre, and after each pick only the new centre can lower
// it. Chosen tokens sit at distance 0, so a token is picked twice only when every distance is 0,
// e.g. when k exceeds the number of distinct tokens.
std::vector<uint32_t> kmeans_farthest_first_init(std::span<const TokenSpan> tokens, size_t k) {
  std::vector<float> nearest(tokens.size());
  for (size_t t = 0; t < tokens.size(); ++t) nearest[t] = norm_squared(tokens[t]);
  std::vector<uint32_t> centres{static_cast<uint32_t>(last_argmax(nearest))};
  for (size_t t = 0; t < tokens.size(); ++t) {
    nearest[t] = l2_distance_squared(tokens[t], tokens[centres[0]]);
  }
  while (centres.size() < k) {
    const auto next = static_cast<uint32_t>(last_argmax(nearest));
    centres.push_back(next);
    for (size_t t = 0; t < tokens.size(); ++t) {
      nearest[t] = std::min(nearest[t], l2_distance_squared(tokens[t], tokens[next]));
    }
  }
  return centres;
}

std::vector<uint32_t> kmeans_clustering(std::span<const TokenSpan> tokens, size_t k) {
  std::vector<std::vector<float>> centres;
  for (uint32_t index : kmeans_farthest_first_init(tokens, k)) {
    centres.push_back(copy_of(tokens[index]));
  }
  std::vector<float> token_norms(tokens.size());
  for (size_t t = 0; t < tokens.size(); ++t) token_norms[t] = norm_squared(tokens[t]);

  // Every token starts in cluster 0, so the first round counts a change for each token whose
  // nearest centre is not 0.
  std::vector<uint32_t> assignment(tokens.size(), 0);
  size_t previous_changes = std::numeric_limits<size_t>::max();
  std::vector<float> centre_norms(k);
  for (int round = 0; round < kMaxRounds; ++round) {
    for (size_t c = 0; c < k; ++c) centre_norms[c] = norm_squared(centres[c]);
    size_t changes = 0;
    for (size_t t = 0; t < tokens.size(); ++t) {
      uint32_t best = 0;
      float best_distance = std::numeric_limits<float>::infinity();
      for (size_t c = 0; c < k; ++c) {
        // Uses the expansion |t|^2 + |c|^2 - 2 t.c with cached norms, so each token-centre pair
        // costs one dot product.
        const float distance =
            token_norms[t] + centre_norms[c] - 2 * dot_product(tokens[t], centres[c]);
        // Strict < keeps the lower-numbered centre on ties. A NaN distance never wins, so best
        // stays 0 if every distance is NaN.
        if (distance < best_distance) {
          best_distance = distance;
          best = static_cast<uint32_t>(c);
        }
      }
      if (best != assignment[t]) {
        assignment[t] = best;
        ++changes;
      }
    }
    if (changes == 0) break;
    // previous_changes holds the change count of the round before; its initial maximum is always
    // overwritten before round 3 reads it.
    if (round >= kFirstStallCheckRound && changes >= previous_changes) break;
    previous_changes = changes;
    // Breaking before this update is harmless because only the assignment is returned.
    update_means(tokens, assignment, centres);
  }
  return assignment;
}

std::vector<std::vector<float>> mean_pool_clusters(std::span<const TokenSpan> tokens,
                                                   std::span<const uint32_t> assignment, size_t k) {
  // Clusters without members keep an empty vector, and the counts skip them below.
  std::vector<std::vector<float>> means(k);
  const std::vector<uint32_t> counts = update_means(tokens, assignment, means);
  std::vector<std::vector<float>> pooled;
  for (size_t c = 0; c < k; ++c) {
    if (counts[c] > 0) pooled.push_back(std::move(means[c]));
  }
  return pooled;
}

std::vector<std::vector<float>> pool_tokens_kmeans(std::span<const TokenSpan> tokens, size_t k) {
  return mean_pool_clusters(tokens, kmeans_clustering(tokens, k), k);
}

std::vector<std::vector<float>> pool_tokens(std::span<const TokenSpan> tokens, size_t pool_factor) {
  const size_t n = tokens.size();
  // k = ceil(n / f); e.g. n = 10 and f = 3 give k = 4. f = 0 gives k = n, which takes the copy
  // branch.
  const size_t k = pool_factor == 0 ? n : (n + pool_factor - 1) / pool_factor;
  // This branch also catches the empty set, which the k-means functions cannot take because they
  // read the first token. f = 1 gives k = n and lands here too.
  if (n <= 1 || k >= n) {
    std::vector<std::vector<float>> copy;
    for (const TokenSpan token : tokens) copy.push_back(copy_of(token));
    return copy;
  }
  return pool_tokens_kmeans(tokens, k);
}

}  // namespace vesk
