// Token pooling: shrinks a stored document's token set by clustering similar tokens and
// keeping one mean vector per cluster. Applied to documents only, never to queries; the pooled
// tokens are what gets stored, so the arithmetic here need not match any other computation.
//
// pool_tokens(tokens, f) with n tokens: unchanged (a copy) when f = 0, n <= 1 or ceil(n / f)
// >= n; otherwise k-means with k = ceil(n / f) clusters (farthest-first initialisation, at most
// 10 assignment rounds) and the means of the non-empty clusters in cluster order, so the result
// has between 1 and k tokens. Deterministic: ties in the initialisation go to the later token,
// ties in the assignment to the lower-numbered centre.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/muvera/token_spans.h"

namespace vesk {

// Indices of the k initial centres: first the token of largest squared norm, then repeatedly
// the token farthest (squared Euclidean) from its nearest chosen centre. Requires 1 <= k and
// a non-empty token set.
std::vector<uint32_t> kmeans_farthest_first_init(std::span<const TokenSpan> tokens, size_t k);

// The cluster (0 .. k-1) of every token after the iteration stops: when no assignment
// changes, or from the fourth round on when a round changes no fewer assignments than the one
// before, or after 10 rounds.
std::vector<uint32_t> kmeans_clustering(std::span<const TokenSpan> tokens, size_t k);

// The mean of each non-empty cluster, in cluster order.
std::vector<std::vector<float>> mean_pool_clusters(std::span<const TokenSpan> tokens,
                                                   std::span<const uint32_t> assignment, size_t k);

std::vector<std::vector<float>> pool_tokens_kmeans(std::span<const TokenSpan> tokens, size_t k);

std::vector<std::vector<float>> pool_tokens(std::span<const TokenSpan> tokens, size_t pool_factor);

}  // namespace vesk
