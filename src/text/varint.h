// Variable-length unsigned integers: seven bits per byte, least significant first, the high bit
// set on every byte but the last. Word positions are stored this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesk {

inline void append_varint(std::vector<uint8_t>& out, uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// The value at `at` in `in`, `at` moved past it; nullopt when it runs past the end or past 32 bits.
inline std::optional<uint32_t> read_varint(std::span<const uint8_t> in, size_t& at) {
  uint64_t value = 0;
  for (unsigned shift = 0; shift < 35 && at < in.size(); shift += 7) {
    const uint8_t byte = in[at++];
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) {
      if (value > UINT32_MAX) return std::nullopt;
      return static_cast<uint32_t>(value);
    }
  }
  return std::nullopt;
}

// The same for bytes already checked to hold a whole value.
inline uint32_t read_checked_varint(const uint8_t*& in) {
  uint32_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t byte = *in++;
    value |= static_cast<uint32_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return value;
  }
}

}  // namespace vesk
