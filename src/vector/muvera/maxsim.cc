#include "vector/muvera/maxsim.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "distance/kernels.h"
#include "vector/muvera/maxsim_tile.h"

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

// Whether the query and document tokens all have one length that the tile takes.
bool tiles_apply(std::span<const TokenSpan> query, std::span<const TokenSpan> document) {
  if (query.size() < 4 || !maxsim_tiles_available()) return false;
  const size_t n = query[0].size();
  if (n == 0 || n % 16 != 0) return false;
  auto same_length = [n](TokenSpan token) { return token.size() == n; };
  return std::all_of(query.begin(), query.end(), same_length) &&
         std::all_of(document.begin(), document.end(), same_length);
}

}  // namespace

float maxsim(std::span<const TokenSpan> query, std::span<const TokenSpan> document) {
  if (document.empty()) return 0.0f;
  float score = 0.0f;
  size_t q = 0;
  if (tiles_apply(query, document)) {
    const float* queries[kMaxTileQueries];
    float best[kMaxTileQueries];
    while (query.size() - q >= 4) {
      const size_t count = std::min(kMaxTileQueries, (query.size() - q) / 4 * 4);
      for (size_t i = 0; i < count; ++i) queries[i] = query[q + i].data();
      best_products(queries, count, document, query[q].size(), best);
      for (size_t i = 0; i < count; ++i) score += best[i];  // in query-token order
      q += count;
    }
  }
  for (; q < query.size(); ++q) score += best_product(query[q], document);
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
