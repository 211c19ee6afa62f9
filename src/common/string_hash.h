// A fast non-cryptographic 64-bit hash for short strings such as record identifiers.
//
// Reads eight bytes at a time and mixes with 64x64->128-bit multiplications. Stable within a
// process only; never persist its values.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vesk {

namespace string_hash_detail {
inline uint64_t mix(uint64_t a, uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
}  // namespace string_hash_detail

inline uint64_t hash_string(std::string_view s) {
  using namespace string_hash_detail;
  constexpr uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL,
                     k2 = 0x8ebc6af09c88c6e3ULL;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = k0 ^ (n * k1);
  while (n >= 16) {
    h = mix(load64(p) ^ k1, load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n > 0) {
    // 1..7 bytes: the bytes as one zero-padded word, the last byte and the length as another.
    uint8_t tail[8] = {};
    std::memcpy(tail, p, n);
    a = load64(reinterpret_cast<const char*>(tail));
    b = static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 8 | n;
  }
  return mix(a ^ k2, b ^ h) ^ h;
}

}  // namespace vesk
