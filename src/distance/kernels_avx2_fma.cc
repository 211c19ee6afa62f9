// The AVX2 + FMA variant. Two 8-lane registers hold the four 4-lane accumulators: acc01 holds
// accumulators 0 and 1, acc23 accumulators 2 and 3, so a group of four chunks is two 8-float
// loads per input. Remaining whole chunks are fused into the low half of acc01 (accumulator 0)
// and blended back, leaving accumulator 1 untouched.
#include <immintrin.h>

#include "distance/kernel_order.h"
#include "distance/kernel_rows_x86.h"
#include "distance/kernel_variants.h"

namespace vesk {
namespace {

using kernel_order::kChunk;
using kernel_order::kGroup;

constexpr int kLowHalf = 0x0F;

template <class Term>
[[gnu::target("avx2,fma")]] inline __m256 fused8(__m256 a, __m256 b, __m256 acc) {
  if constexpr (Term::kDifference) {
    const __m256 e = _mm256_sub_ps(a, b);
    return _mm256_fmadd_ps(e, e, acc);
  } else {
    return _mm256_fmadd_ps(a, b, acc);
  }
}

template <class Term>
[[gnu::target("avx2,fma")]] float blocked_sum(const float* a, const float* b, size_t n) {
  if (n < kChunk) return kernel_order::short_sum<Term>(a, b, n);
  __m256 acc01 = _mm256_setzero_ps();
  __m256 acc23 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    acc01 = fused8<Term>(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc01);
    acc23 = fused8<Term>(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc23);
  }
  for (; i + kChunk <= n; i += kChunk) {
    const __m256 chunk_a = _mm256_zextps128_ps256(_mm_loadu_ps(a + i));
    const __m256 chunk_b = _mm256_zextps128_ps256(_mm_loadu_ps(b + i));
    acc01 = _mm256_blend_ps(acc01, fused8<Term>(chunk_a, chunk_b, acc01), kLowHalf);
  }
  kernel_order::Accumulators acc;
  _mm256_storeu_ps(acc[0], acc01);
  _mm256_storeu_ps(acc[2], acc23);
  return kernel_order::finish_sum<Term>(acc, a, b, i, n);
}

// Lanes of one row's accumulator registers combined: acc3 + (acc2 + (acc1 + acc0)).
[[gnu::target("avx2,fma")]] inline __m128 lane_totals(__m256 acc01, __m256 acc23) {
  return kernel_rows::combine_accumulators(
      _mm256_castps256_ps128(acc01), _mm256_extractf128_ps(acc01, 1),
      _mm256_castps256_ps128(acc23), _mm256_extractf128_ps(acc23, 1));
}

// Four rows of n values (a positive multiple of kGroup, so no partial chunks or tail), each with
// its own pair of accumulator registers, sharing the loads of q.
template <class Term>
[[gnu::target("avx2,fma")]] void four_rows(const float* q, const float* const* rows, size_t n,
                                           float* out) {
  __m256 acc01[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
  __m256 acc23[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
  for (size_t i = 0; i < n; i += kGroup) {
    const __m256 low = _mm256_loadu_ps(q + i);
    const __m256 high = _mm256_loadu_ps(q + i + 8);
    for (size_t r = 0; r < 4; ++r) {
      acc01[r] = fused8<Term>(low, _mm256_loadu_ps(rows[r] + i), acc01[r]);
      acc23[r] = fused8<Term>(high, _mm256_loadu_ps(rows[r] + i + 8), acc23[r]);
    }
  }
  _mm_storeu_ps(out, kernel_rows::reduce_four_rows(
                         lane_totals(acc01[0], acc23[0]), lane_totals(acc01[1], acc23[1]),
                         lane_totals(acc01[2], acc23[2]), lane_totals(acc01[3], acc23[3])));
}

}  // namespace

float dot_product_avx2_fma(const float* a, const float* b, size_t n) {
  return blocked_sum<kernel_order::DotTerm>(a, b, n);
}

float l2_distance_squared_avx2_fma(const float* a, const float* b, size_t n) {
  return blocked_sum<kernel_order::SquaredDifferenceTerm>(a, b, n);
}

void dot_product_rows_avx2_fma(const float* q, const float* rows, size_t row_count, size_t n,
                               float* out) {
  kernel_rows::rows_in_blocks_of_four<four_rows<kernel_order::DotTerm>, dot_product_avx2_fma>(q, rows, row_count, n,
                                                                        out);
}

void dot_product_gather_avx2_fma(const float* q, const float* const* rows, size_t row_count,
                                 size_t n, float* out) {
  kernel_rows::gathered_in_blocks_of_four<four_rows<kernel_order::DotTerm>, dot_product_avx2_fma>(
      q, rows, row_count, n, out);
}

void l2_distance_squared_gather_avx2_fma(const float* q, const float* const* rows,
                                         size_t row_count, size_t n, float* out) {
  kernel_rows::gathered_in_blocks_of_four<four_rows<kernel_order::SquaredDifferenceTerm>,
                                          l2_distance_squared_avx2_fma>(q, rows, row_count, n, out);
}

}  // namespace vesk
