// The AVX2 + FMA variant. Two 8-lane registers hold the four 4-lane accumulators: acc01 holds
// accumulators 0 and 1, acc23 accumulators 2 and 3, so a group of four chunks is two 8-float
// loads per input. Remaining whole chunks are fused into the low half of acc01 (accumulator 0)
// and blended back, leaving accumulator 1 untouched.
#include <immintrin.h>

#include "distance/kernel_order.h"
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

}  // namespace

float dot_product_avx2_fma(const float* a, const float* b, size_t n) {
  return blocked_sum<kernel_order::DotTerm>(a, b, n);
}

float l2_distance_squared_avx2_fma(const float* a, const float* b, size_t n) {
  return blocked_sum<kernel_order::SquaredDifferenceTerm>(a, b, n);
}

}  // namespace vesk
