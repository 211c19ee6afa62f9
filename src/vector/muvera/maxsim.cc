#include "vector/muvera/maxsim.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>

#include "distance/kernels.h"

namespace vesk {

float maxsim(std::span<const TokenSpan> query, std::span<const TokenSpan> document) {
  if (document.empty()) return 0.0f;
  float score = 0.0f;
  for (const TokenSpan q : query) {
    float best = dot_product(q, document[0]);
    for (size_t d = 1; d < document.size(); ++d) {
      // fmax: a NaN product never replaces a number.
      best = std::fmax(best, dot_product(q, document[d]));
    }
    score += best;
  }
  return score;
}

std::vector<float> maxsim_batch(std::span<const TokenSpan> query,
                                std::span<const TokenSpans> documents) {
  std::vector<float> scores(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) scores[i] = maxsim(query, documents[i]);
  return scores;
}

std::vector<float> maxsim_batch_par(std::span<const TokenSpan> query,
                                    std::span<const TokenSpans> documents) {
  std::vector<float> scores(documents.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, documents.size()),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i) {
                        scores[i] = maxsim(query, documents[i]);
                      }
                    });
  return scores;
}

}  // namespace vesk
