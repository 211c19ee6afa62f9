#include "vector/muvera/maxsim.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "distance/kernels.h"

namespace vesk {

namespace {

// Document tokens scored per row-kernel call at most.
constexpr size_t kRowBlock = 64;

// The number of tokens from `first` on that lie back to back in memory (at most kRowBlock), so
// that one row-kernel call can score them; stored documents are contiguous throughout.
size_t contiguous_run(std::span<const TokenSpan> document, size_t first) {
  const size_t dim = document[first].size();
  const float* start = document[first].data();
  size_t count = 1;
  while (count < kRowBlock && first + count < document.size() &&
         document[first + count].data() == start + count * dim &&
         document[first + count].size() == dim) {
    ++count;
  }
  return count;
}

// max over the document's tokens of dot_product(q, token), taken in token order.
float best_product(TokenSpan q, std::span<const TokenSpan> document) {
  float products[kRowBlock];
  float best = 0.0f;
  for (size_t first = 0; first < document.size();) {
    const size_t count = contiguous_run(document, first);
    dot_product_rows(q.data(), document[first].data(), count, q.size(), products);
    for (size_t i = 0; i < count; ++i) {
      // fmax: a NaN product never replaces a number.
      best = first + i == 0 ? products[0] : std::fmax(best, products[i]);
    }
    first += count;
  }
  return best;
}

}  // namespace

float maxsim(std::span<const TokenSpan> query, std::span<const TokenSpan> document) {
  if (document.empty()) return 0.0f;
  float score = 0.0f;
  for (const TokenSpan q : query) score += best_product(q, document);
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
