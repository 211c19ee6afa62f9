/*
 * Walks the bytes one sequence at a time: each lead byte fixes the sequence length and the allowed
 * range of its second byte, and every later byte must be a continuation byte.
 */
#include "common/utf8.h"

#include <cstddef>

namespace vesk {

bool is_valid_utf8(std::span<const uint8_t> text) {
  size_t i = 0;
  while (i < text.size()) {
    uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint8_t second_min = 0x80, second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_min = 0xA0;  // overlong
      if (lead == 0xED) second_max = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_min = 0x90;  // overlong
      if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // The subtraction cannot overflow, and it rejects a sequence cut off at the end before any of
    // its bytes are read.
    if (text.size() - i < length) return false;
    if (text[i + 1] < second_min || text[i + 1] > second_max) return false;
    for (size_t k = 2; k < length; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace vesk
