#include "vector/muvera/maxsim_tile.h"

// This compiler's vector header builds the shuffle, unpack and max intrinsics on an undefined
// register, which its uninitialised-value warnings report at every use; the values are sound.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <limits>

#include "distance/kernel_order.h"
#include "distance/kernel_variants.h"
#include "distance/kernels.h"

namespace vesk {

namespace {

using kernel_order::kGroup;

// A product's register holds its four accumulators (lanes 4k .. 4k+3 are accumulator k).
// Returns block j of the result = lane totals t0 .. t3 of product j, each
// acc3 + (acc2 + (acc1 + acc0)) lane-wise, by a transpose of the 128-bit blocks.
[[gnu::target("avx512f")]] inline __m512 lane_totals_of_four(__m512 x0, __m512 x1, __m512 x2,
                                                              __m512 x3) {
  const __m512 p0 = _mm512_shuffle_f32x4(x0, x1, _MM_SHUFFLE(1, 0, 1, 0));  // x00 x01 x10 x11
  const __m512 p1 = _mm512_shuffle_f32x4(x0, x1, _MM_SHUFFLE(3, 2, 3, 2));  // x02 x03 x12 x13
  const __m512 p2 = _mm512_shuffle_f32x4(x2, x3, _MM_SHUFFLE(1, 0, 1, 0));  // x20 x21 x30 x31
  const __m512 p3 = _mm512_shuffle_f32x4(x2, x3, _MM_SHUFFLE(3, 2, 3, 2));  // x22 x23 x32 x33
  const __m512 acc0 = _mm512_shuffle_f32x4(p0, p2, _MM_SHUFFLE(2, 0, 2, 0));
  const __m512 acc1 = _mm512_shuffle_f32x4(p0, p2, _MM_SHUFFLE(3, 1, 3, 1));
  const __m512 acc2 = _mm512_shuffle_f32x4(p1, p3, _MM_SHUFFLE(2, 0, 2, 0));
  const __m512 acc3 = _mm512_shuffle_f32x4(p1, p3, _MM_SHUFFLE(3, 1, 3, 1));
  return _mm512_add_ps(acc3, _mm512_add_ps(acc2, _mm512_add_ps(acc1, acc0)));
}

// Sixteen products' accumulators, acc[i][j] for query i and row j, reduced in the kernels'
// order; lane 4j + i of the result is product (i, j).
[[gnu::target("avx512f")]] inline __m512 reduce_sixteen(const __m512 (&acc)[4][4]) {
  __m512 t[4];  // t[i]: block j holds the lane totals of product (i, j)
  for (size_t i = 0; i < 4; ++i) t[i] = lane_totals_of_four(acc[i][0], acc[i][1], acc[i][2], acc[i][3]);
  const __m512 a = _mm512_unpacklo_ps(t[0], t[1]);  // per block: t0 of 0, t0 of 1, t1 of 0, t1 of 1
  const __m512 b = _mm512_unpackhi_ps(t[0], t[1]);  // t2 of 0, t2 of 1, t3 of 0, t3 of 1
  const __m512 c = _mm512_unpacklo_ps(t[2], t[3]);
  const __m512 d = _mm512_unpackhi_ps(t[2], t[3]);
  const __m512 u0 = _mm512_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0));  // t0 of queries 0 .. 3
  const __m512 u1 = _mm512_shuffle_ps(a, c, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512 u2 = _mm512_shuffle_ps(b, d, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 u3 = _mm512_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 3, 2));
  return _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(u0, u1), u2), u3);
}

// The sixteen products of four query tokens with four rows (n a positive multiple of kGroup).
[[gnu::target("avx512f,fma")]] inline __m512 tile(const float* const* queries,
                                                  const float* const* rows, size_t n) {
  __m512 acc[4][4];
  for (auto& row : acc) {
    for (__m512& a : row) a = _mm512_setzero_ps();
  }
  for (size_t k = 0; k < n; k += kGroup) {
    __m512 r[4];
    for (size_t j = 0; j < 4; ++j) r[j] = _mm512_loadu_ps(rows[j] + k);
    for (size_t i = 0; i < 4; ++i) {
      const __m512 q = _mm512_loadu_ps(queries[i] + k);
      for (size_t j = 0; j < 4; ++j) acc[i][j] = _mm512_fmadd_ps(q, r[j], acc[i][j]);
    }
  }
  return reduce_sixteen(acc);
}

// The larger of each lane, a NaN lane of `next` never replacing `best` (as std::fmax).
[[gnu::target("avx512f")]] inline __m512 max_ignoring_nan(__m512 best, __m512 next) {
  const __mmask16 is_nan = _mm512_cmp_ps_mask(next, next, _CMP_UNORD_Q);
  // max_ps answers its second operand when the first is NaN.
  return _mm512_mask_mov_ps(_mm512_max_ps(best, next), is_nan, best);
}

[[gnu::target("avx512f,fma")]] void best_products_avx512(const float* const* queries,
                                                         size_t query_count,
                                                         std::span<const TokenSpan> document,
                                                         size_t n, float* best) {
  // Document tokens outermost: each tile of four is read from memory once and then scored
  // against every query block while it sits in the first-level cache.
  const size_t blocks = query_count / 4;
  __m512 maxima[kMaxTileQueries / 4];
  for (size_t b = 0; b < blocks; ++b) {
    maxima[b] = _mm512_set1_ps(std::numeric_limits<float>::quiet_NaN());
  }
  size_t t = 0;
  for (; t + 4 <= document.size(); t += 4) {
    const float* rows[4] = {document[t].data(), document[t + 1].data(), document[t + 2].data(),
                            document[t + 3].data()};
    for (size_t b = 0; b < blocks; ++b) {
      maxima[b] = max_ignoring_nan(maxima[b], tile(queries + 4 * b, rows, n));
    }
  }
  for (size_t b = 0; b < blocks; ++b) {
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, maxima[b]);
    for (size_t i = 0; i < 4; ++i) {
      float m = lanes[i];
      for (size_t j = 1; j < 4; ++j) m = std::fmax(m, lanes[4 * j + i]);
      for (size_t r = t; r < document.size(); ++r) {
        m = std::fmax(m, dot_product(queries[4 * b + i], document[r].data(), n));
      }
      best[4 * b + i] = m;
    }
  }
}

[[gnu::target("avx512f,fma")]] void products_avx512(const float* const* queries,
                                                    const float* const* rows, size_t n,
                                                    float (&out)[4][4]) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, tile(queries, rows, n));
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) out[i][j] = lanes[4 * j + i];
  }
}

}  // namespace

bool maxsim_tiles_available() {
  static const bool available = [] {
    for (const KernelVariant& variant : kernel_variants()) {
      if (variant.name == "avx512") return variant.supported;
    }
    return false;
  }();
  return available;
}

void best_products(const float* const* queries, size_t query_count,
                   std::span<const TokenSpan> document, size_t n, float* best) {
  best_products_avx512(queries, query_count, document, n, best);
}

void dot_products_of_four(const float* const* queries, const float* const* rows, size_t n,
                          float (&out)[4][4]) {
  products_avx512(queries, rows, n, out);
}

}  // namespace vesk
