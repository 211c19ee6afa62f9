// The AVX-512 VNNI variant, 64 codes per instruction.
//
// vpdpbusd multiplies unsigned bytes by signed bytes, so b is offset into the signed range:
// b' = b XOR 0x80 = b - 128, and a . b = a . b' - a . (-128). Both terms accumulate in
// wrapping 32-bit lanes (vpdpbusd does not saturate), so the difference is exact modulo 2^32.
// Two independent pairs of accumulators hide the instruction's latency; the last partial block
// is read through a byte mask, whose zero codes add nothing.
#include <immintrin.h>

#include "compression/sq8_dot_lanes.h"
#include "compression/sq8_dot_variants.h"

namespace vesk {
namespace {

constexpr size_t kBlock = 64;

struct Accumulator {
  __m512i biased_dot;  // sum of a * (b - 128)
  __m512i correction;  // sum of a * -128
};

[[gnu::target("avx512f,avx512bw,avx512vnni")]] inline void accumulate(__m512i a, __m512i b,
                                                                      Accumulator& acc) {
  // 0x80 flips b into the signed range, and as a signed byte it is -128.
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  acc.biased_dot = _mm512_dpbusd_epi32(acc.biased_dot, a, _mm512_xor_si512(b, bias));
  acc.correction = _mm512_dpbusd_epi32(acc.correction, a, bias);
}

}  // namespace

[[gnu::target("avx512f,avx512bw,avx512vnni")]] uint32_t sq8_dot_avx512_vnni(const uint8_t* a,
                                                                            const uint8_t* b,
                                                                            size_t n) {
  Accumulator even{_mm512_setzero_si512(), _mm512_setzero_si512()};
  Accumulator odd = even;
  size_t i = 0;
  for (; i + 2 * kBlock <= n; i += 2 * kBlock) {
    accumulate(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i), even);
    accumulate(_mm512_loadu_si512(a + i + kBlock), _mm512_loadu_si512(b + i + kBlock), odd);
  }
  if (i + kBlock <= n) {
    accumulate(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i), even);
    i += kBlock;
  }
  if (i < n) {
    const __mmask64 rest = _cvtu64_mask64(~uint64_t{0} >> (kBlock - (n - i)));
    accumulate(_mm512_maskz_loadu_epi8(rest, a + i), _mm512_maskz_loadu_epi8(rest, b + i), odd);
  }
  const __m512i biased_dot = _mm512_add_epi32(even.biased_dot, odd.biased_dot);
  const __m512i correction = _mm512_add_epi32(even.correction, odd.correction);
  // Halved through memory: this compiler's 512-to-256-bit extractions warn spuriously.
  __m256i halves[2];
  _mm512_storeu_si512(halves, _mm512_sub_epi32(biased_dot, correction));
  return sq8_lanes::sum_u32(_mm256_add_epi32(halves[0], halves[1]));
}

}  // namespace vesk
