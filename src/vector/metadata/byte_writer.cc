/*
 * Appends little-endian values to a growing byte vector in the formats ByteReader reads, checking
 * that each length fits its u32 prefix.
 */
#include "vector/metadata/byte_writer.h"

#include <bit>
#include <limits>

#include "common/str_cat.h"

namespace vesk {

void ByteWriter::put_u32(uint32_t value) {
  // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
  for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

void ByteWriter::put_f64(double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int k = 0; k < 8; ++k) bytes_.push_back(static_cast<uint8_t>(bits >> (8 * k)));
}

Result<void> ByteWriter::put_length(std::string_view item, size_t value) {
  constexpr uint32_t largest = std::numeric_limits<uint32_t>::max();
  // A length too large for a u32 fails with nothing appended.
  if (value > largest) {
    return Fail(str_cat(item, " ", value, " exceeds the largest u32 value ", largest));
  }
  put_u32(static_cast<uint32_t>(value));
  return {};
}

Result<void> ByteWriter::put_string(std::string_view item, std::string_view text) {
  auto written = put_length(item, text.size());
  if (!written) return written;
  // The text follows its length with no terminator.
  put_bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return {};
}

}  // namespace vesk
