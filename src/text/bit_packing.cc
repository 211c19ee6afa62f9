/*
 * Packs unsigned values at a fixed bit width through a 64-bit buffer, least significant bit first,
 * and unpacks them the same way. bits_needed picks the width for a block.
 */
#include "text/bit_packing.h"

#include <bit>

namespace vesk {

uint8_t bits_needed(std::span<const uint32_t> values) {
  uint32_t all = 0;
  // The width of the OR of the values equals the width of the largest one. For {5, 9} the OR is
  // 13, which needs 4 bits, the same as 9 alone.
  for (uint32_t v : values) all |= v;
  return static_cast<uint8_t>(std::bit_width(all));
}

void pack_bits(std::span<const uint32_t> values, uint8_t bits, std::vector<uint8_t>& out) {
  uint64_t buffer = 0;
  unsigned filled = 0;
  for (uint32_t v : values) {
    // Fewer than 8 bits stay buffered between values and a value adds at most 32, so the buffer
    // never holds more than 39 bits. With bits 3, the values {5, 3} give 5 | 3 << 3 = 29, written
    // as one byte.
    buffer |= static_cast<uint64_t>(v) << filled;
    filled += bits;
    while (filled >= 8) {
      out.push_back(static_cast<uint8_t>(buffer));
      buffer >>= 8;
      filled -= 8;
    }
  }
  if (filled > 0) out.push_back(static_cast<uint8_t>(buffer));
}

void unpack_bits(const uint8_t* in, uint8_t bits, std::span<uint32_t> out) {
  if (bits == 0) {
    for (uint32_t& v : out) v = 0;
    return;
  }
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t buffer = 0;
  unsigned filled = 0;
  for (uint32_t& v : out) {
    while (filled < bits) {
      buffer |= static_cast<uint64_t>(*in++) << filled;
      filled += 8;
    }
    // Reading back the byte 29 with bits 3 gives 29 & 7 = 5; after the shift the buffer holds 3,
    // which is the next value.
    v = static_cast<uint32_t>(buffer & mask);
    buffer >>= bits;
    filled -= bits;
  }
}

}  // namespace vesk
