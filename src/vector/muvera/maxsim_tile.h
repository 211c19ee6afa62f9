// MaxSim tiles: the best dot product of each of four query tokens over a document's tokens,
// computed four document tokens at a time.
//
// The row kernels load every document token once per query token, so exhaustive MaxSim is
// bound by loads and by the reduction of each product's accumulators. A tile shares each load
// between four products, reduces sixteen products' accumulators together and keeps the maxima
// in vector lanes. Each product is accumulated in exactly the order of the distance kernels
// (kernel_order.h), so it equals dot_product bit for bit; the maxima ignore NaN products like
// std::fmax, and since the order in which maxima are taken cannot change a MaxSim score (a
// zero's sign vanishes in the sum from +0.0), scores equal those of the row kernels.
#pragma once

#include <cstddef>
#include <span>

#include "vector/muvera/token_spans.h"

namespace vesk {

// Whether the tiles can run here: the processor has the wide vector unit they are written for.
bool maxsim_tiles_available();

// Most query tokens one best_products call takes.
inline constexpr size_t kMaxTileQueries = 32;

// best[i] = the largest dot_product(queries[i], token, n) over the document's tokens, NaN
// products ignored (NaN when all are), for i < query_count, a multiple of 4 up to
// kMaxTileQueries. Requires maxsim_tiles_available(), a document of at least one token, and
// every token (query and document) n values long, n a positive multiple of 16.
void best_products(const float* const* queries, size_t query_count,
                   std::span<const TokenSpan> document, size_t n, float* best);

// out[i][j] = dot_product(queries[i], rows[j], n) for i, j < 4; same requirements.
void dot_products_of_four(const float* const* queries, const float* const* rows, size_t n,
                          float (&out)[4][4]);

}  // namespace vesk
