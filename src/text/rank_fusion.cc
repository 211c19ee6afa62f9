/*
 * Fuses two rankings by weighted reciprocal rank. fuse gives each identifier, in a hash map, the
 * sum over both lists of weight / (rrf_k + rank) and keeps the value it carries in each list. The
 * entries are then moved out, sorted by score descending and cut to k. Both public functions call
 * fuse; one keeps the per-list values, the other returns only identifier and score.
 */
#include "text/rank_fusion.h"

#include <algorithm>
#include <compare>
#include <unordered_map>

namespace vesk {

namespace {

std::vector<HybridResult> fuse(const RankedList& vector_list, const RankedList& text_list,
                               size_t k, std::optional<float> alpha, std::optional<uint32_t> rrf_k) {
  // NaN is clamped to NaN by std::clamp's comparisons; the callers refuse it before.
  const float weight = std::clamp(alpha.value_or(kDefaultHybridAlpha), 0.0f, 1.0f);
  // Held as 64 bits so that constant + i + 1 cannot wrap even when rrf_k is UINT32_MAX.
  const uint64_t constant = rrf_k.value_or(kDefaultRrfK);
  std::unordered_map<std::string, HybridResult> fused;
  auto add = [&](const RankedList& list, float list_weight, bool semantic) {
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& [id, value] = list[i];
      // operator[] creates a zero-score entry the first time an identifier is seen; an identifier
      // listed twice in one list scores twice, and its later value replaces the earlier one.
      HybridResult& entry = fused[id];
      // Example with rrf_k 60 and alpha 0.5: rank 0 gives 1 / 61 ≈ 0.01639, weighted 0.0082, so an
      // identifier first in both lists scores about 0.0164.
      const float reciprocal = 1.0f / static_cast<float>(constant + i + 1);
      entry.score = list_weight * reciprocal + entry.score;
      (semantic ? entry.semantic_score : entry.keyword_score) = value;
    }
  };
  add(vector_list, weight, true);
  add(text_list, 1.0f - weight, false);
  std::vector<HybridResult> results;
  results.reserve(fused.size());
  for (auto& [id, entry] : fused) {
    // The map holds the identifier only as its key, so it is copied into the result here.
    entry.id = id;
    results.push_back(std::move(entry));
  }
  std::stable_sort(results.begin(), results.end(), [](const HybridResult& a, const HybridResult& b) {
    // Total order, descending: larger scores first.
    return std::strong_order(a.score, b.score) > 0;
  });
  // A k of zero leaves nothing.
  if (results.size() > k) results.resize(k);
  return results;
}

}  // namespace

std::vector<std::pair<std::string, float>> weighted_reciprocal_rank_fusion(
    const RankedList& vector_list, const RankedList& text_list, size_t k,
    std::optional<float> alpha, std::optional<uint32_t> rrf_k) {
  std::vector<std::pair<std::string, float>> out;
  // Drops the per-list values, keeping identifier and fused score in fuse's order.
  for (HybridResult& result : fuse(vector_list, text_list, k, alpha, rrf_k)) {
    out.emplace_back(std::move(result.id), result.score);
  }
  return out;
}

std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(
    const RankedList& vector_list, const RankedList& text_list, size_t k,
    std::optional<float> alpha, std::optional<uint32_t> rrf_k) {
  return fuse(vector_list, text_list, k, alpha, rrf_k);
}

}  // namespace vesk
