// The AVX-512 variant. One 16-lane register holds the four 4-lane accumulators exactly (lanes
// 4j .. 4j+3 are accumulator j), so a group of four chunks is a single 16-float load per
// input. Remaining whole chunks are fused into the low lane group only, through a lane mask.
#include <immintrin.h>

#include "distance/kernel_order.h"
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

}  // namespace

float dot_product_avx512(const float* a, const float* b, size_t n) {
  return blocked_sum<kernel_order::DotTerm>(a, b, n);
}

float l2_distance_squared_avx512(const float* a, const float* b, size_t n) {
  return blocked_sum<kernel_order::SquaredDifferenceTerm>(a, b, n);
}

}  // namespace vesk
