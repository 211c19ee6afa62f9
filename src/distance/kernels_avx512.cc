// The AVX-512 variant. One 16-lane register holds the four 4-lane accumulators exactly (lanes
// 4j .. 4j+3 are accumulator j), so a group of four chunks is a single 16-float load per
// input. Remaining whole chunks are fused into the low lane group only, through a lane mask.
#include <immintrin.h>

#include "distance/kernel_order.h"
#include "distance/kernel_rows_x86.h"
#include "distance/kernel_variants.h"

namespace vesk {
namespace {

using kernel_order::kChunk;
using kernel_order::kGroup;

constexpr __mmask16 kLowChunk = 0x000F;

// "fma" as well: this compiler does not imply it with AVX-512F, which every such processor has.
template <class Term>
[[gnu::target("avx512f,fma")]] inline __m512 fused16(__m512 a, __m512 b, __m512 acc) {
  if constexpr (Term::kDifference) {
    const __m512 e = _mm512_sub_ps(a, b);
    return _mm512_fmadd_ps(e, e, acc);
  } else {
    return _mm512_fmadd_ps(a, b, acc);
  }
}

template <class Term>
[[gnu::target("avx512f,fma")]] float blocked_sum(const float* a, const float* b, size_t n) {
  if (n < kChunk) return kernel_order::short_sum<Term>(a, b, n);
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    acc = fused16<Term>(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
  }
  for (; i + kChunk <= n; i += kChunk) {
    const __m512 chunk_a = _mm512_maskz_loadu_ps(kLowChunk, a + i);
    const __m512 chunk_b = _mm512_maskz_loadu_ps(kLowChunk, b + i);
    acc = _mm512_mask_blend_ps(kLowChunk, acc, fused16<Term>(chunk_a, chunk_b, acc));
  }
  kernel_order::Accumulators lanes;
  _mm512_storeu_ps(lanes[0], acc);
  return kernel_order::finish_sum<Term>(lanes, a, b, i, n);
}

// Lanes of one row's accumulator register combined: acc3 + (acc2 + (acc1 + acc0)). Through
// memory rather than the extract intrinsics, whose header trips this compiler's
// uninitialised-value warning.
[[gnu::target("avx512f,fma")]] inline __m128 lane_totals(__m512 acc) {
  alignas(64) float lanes[kGroup];
  _mm512_store_ps(lanes, acc);
  return kernel_rows::combine_accumulators(_mm_load_ps(lanes), _mm_load_ps(lanes + kChunk),
                                           _mm_load_ps(lanes + 2 * kChunk),
                                           _mm_load_ps(lanes + 3 * kChunk));
}

// Four rows of n values (a positive multiple of kGroup, so no partial chunks or tail), each with
// its own register of accumulators, sharing the loads of q.
template <class Term>
[[gnu::target("avx512f,fma")]] void four_rows(const float* q, const float* const* rows,
                                              size_t n, float* out) {
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                   _mm512_setzero_ps()};
  for (size_t i = 0; i < n; i += kGroup) {
    const __m512 a = _mm512_loadu_ps(q + i);
    for (size_t r = 0; r < 4; ++r) {
      acc[r] = fused16<Term>(a, _mm512_loadu_ps(rows[r] + i), acc[r]);
    }
  }
  _mm_storeu_ps(out, kernel_rows::reduce_four_rows(lane_totals(acc[0]), lane_totals(acc[1]),
                                                   lane_totals(acc[2]), lane_totals(acc[3])));
}

}  // namespace

float dot_product_avx512(const float* a, const float* b, size_t n) {
  return blocked_sum<kernel_order::DotTerm>(a, b, n);
}

float l2_distance_squared_avx512(const float* a, const float* b, size_t n) {
  return blocked_sum<kernel_order::SquaredDifferenceTerm>(a, b, n);
}

void dot_product_rows_avx512(const float* q, const float* rows, size_t row_count, size_t n,
                             float* out) {
  kernel_rows::rows_in_blocks_of_four<four_rows<kernel_order::DotTerm>, dot_product_avx512>(q, rows, row_count, n,
                                                                      out);
}

void dot_product_gather_avx512(const float* q, const float* const* rows, size_t row_count,
                               size_t n, float* out) {
  kernel_rows::gathered_in_blocks_of_four<four_rows<kernel_order::DotTerm>, dot_product_avx512>(
      q, rows, row_count, n, out);
}

void l2_distance_squared_gather_avx512(const float* q, const float* const* rows,
                                       size_t row_count, size_t n, float* out) {
  kernel_rows::gathered_in_blocks_of_four<four_rows<kernel_order::SquaredDifferenceTerm>,
                                          l2_distance_squared_avx512>(q, rows, row_count, n, out);
}

}  // namespace vesk
