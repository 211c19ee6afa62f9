#include "storage/crc32.h"

#include <algorithm>
#include <cstddef>

#include <zlib.h>

namespace vesk {

uint32_t crc32_of(std::span<const uint8_t> bytes) {
  // zlib takes lengths as uInt: feed longer inputs in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t length = std::min(kPiece, bytes.size() - at);
    crc = crc32(crc, bytes.data() + at, static_cast<uInt>(length));
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace vesk
