// The AVX2 variant. Codes are zero-extended to 16 bits and multiplied pairwise into 32-bit
// lanes (vpmaddwd): each pair of products is at most 2 x 255 x 255, far from saturating, so
// every lane holds its exact sum modulo 2^32. The trailing n % 32 codes use the portable loop.
#include <immintrin.h>

#include "compression/sq8_dot_lanes.h"
#include "compression/sq8_dot_variants.h"

namespace vesk {
namespace {

constexpr size_t kBlock = 32;

}  // namespace

[[gnu::target("avx2")]] uint32_t sq8_dot_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i low = zero;
  __m256i high = zero;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Unpacking both inputs the same way keeps a[k] paired with b[k].
    low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi8(va, zero),
                                                  _mm256_unpacklo_epi8(vb, zero)));
    high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi8(va, zero),
                                                    _mm256_unpackhi_epi8(vb, zero)));
  }
  return sq8_lanes::sum_u32(_mm256_add_epi32(low, high)) + sq8_dot_portable(a + i, b + i, n - i);
}

}  // namespace vesk
