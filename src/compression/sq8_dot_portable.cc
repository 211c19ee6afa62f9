// The portable variant: unsigned 32-bit multiply-adds, wrapping modulo 2^32 by definition.
#include "compression/sq8_dot_variants.h"

namespace vesk {

uint32_t sq8_dot_portable(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += uint32_t{a[i]} * uint32_t{b[i]};
  return sum;
}

}  // namespace vesk
