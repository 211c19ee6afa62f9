// Horizontal sum of 32-bit lanes, shared by the SIMD variants of the SQ8 dot product. Lanes add
// modulo 2^32, so the order of the additions does not affect the result.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace vesk::sq8_lanes {

[[gnu::target("avx2")]] inline uint32_t sum_u32(__m256i lanes) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));  // swap the 64-bit halves
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));  // swap neighbouring lanes
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

}  // namespace vesk::sq8_lanes
