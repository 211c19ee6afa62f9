// Weighted reciprocal rank fusion of a vector ranking and a text ranking.
//
// Every identifier earns, from each list holding it at rank i (1-based), weight / (rrf_k + i):
// the vector list weighs `alpha`, the text list 1 - alpha. Only ranks count, so distances and
// BM25 scores need no common scale. Arithmetic is in 32-bit floats: 1 / float(rrf_k + i), times
// the weight, plus the running score. Results come by score descending; the order among equal
// scores is not defined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

inline constexpr float kDefaultHybridAlpha = 0.5f;
inline constexpr uint32_t kDefaultRrfK = 60;

// A list best first: (identifier, distance) for vectors, (identifier, BM25 score) for text.
using RankedList = std::vector<std::pair<std::string, float>>;

struct HybridResult {
  std::string id;
  float score = 0.0f;
  std::optional<float> keyword_score;   // the BM25 score, when in the text list
  std::optional<float> semantic_score;  // the distance, when in the vector list
};

// At most k (identifier, fused score) pairs, best first. `alpha` (default 0.5) is clamped into
// [0, 1]; `rrf_k` defaults to 60.
std::vector<std::pair<std::string, float>> weighted_reciprocal_rank_fusion(
    const RankedList& vector_list, const RankedList& text_list, size_t k,
    std::optional<float> alpha, std::optional<uint32_t> rrf_k);

// The same with each identifier's value in either list (its last occurrence there).
std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(
    const RankedList& vector_list, const RankedList& text_list, size_t k,
    std::optional<float> alpha, std::optional<uint32_t> rrf_k);

}  // namespace vesk
