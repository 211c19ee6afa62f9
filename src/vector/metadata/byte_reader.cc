/*
 * Decodes little-endian integers, doubles and length-prefixed UTF-8 strings from a byte span.
 * Every read goes through read_bytes, so a short input gives an error naming the item, the bytes
 * needed and the bytes left, and the cursor moves only on success.
 */
#include "vector/metadata/byte_reader.h"

#include <bit>
#include <cstring>

#include "common/str_cat.h"
#include "common/utf8.h"

namespace vesk {

Result<std::span<const uint8_t>> ByteReader::read_bytes(size_t size, std::string_view item) {
  // Comparing with remaining() cannot overflow, even for a size near the largest size_t.
  if (remaining() < size) {
    return Fail(str_cat("Unexpected end of data reading ", item, ": ", size, " bytes needed, ",
                        remaining(), " left"));
  }
  // The span views the reader's input, so it stays valid only as long as those bytes do.
  auto bytes = bytes_.subspan(position_, size);
  position_ += size;
  return bytes;
}

Result<uint8_t> ByteReader::read_u8(std::string_view item) {
  auto bytes = read_bytes(1, item);
  if (!bytes) return std::unexpected(bytes.error());
  return (*bytes)[0];
}

Result<uint32_t> ByteReader::read_u32(std::string_view item) {
  auto bytes = read_bytes(4, item);
  if (!bytes) return std::unexpected(bytes.error());
  const auto& b = *bytes;
  // First byte lowest: bytes 01 02 00 00 decode to 0x0201, which is 513.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

Result<double> ByteReader::read_f64(std::string_view item) {
  auto bytes = read_bytes(8, item);
  if (!bytes) return std::unexpected(bytes.error());
  uint64_t bits = 0;
  // Walks from the last byte down, so byte 0 ends in the lowest eight bits.
  for (int k = 7; k >= 0; --k) bits = bits << 8 | (*bytes)[k];
  return std::bit_cast<double>(bits);
}

Result<uint32_t> ByteReader::read_limited_u32(std::string_view name, uint32_t limit) {
  auto value = read_u32(name);
  if (!value) return value;
  // A value equal to the limit is accepted.
  if (*value > limit) return Fail(str_cat(name, " too large: ", *value, " > ", limit));
  return value;
}

Result<std::string> ByteReader::read_string(std::string_view length_name, uint32_t limit,
                                            std::string_view item) {
  auto length = read_limited_u32(length_name, limit);
  if (!length) return std::unexpected(length.error());
  // The limit is checked before the text is read. Invalid UTF-8 fails after the cursor has already
  // passed the text.
  auto bytes = read_bytes(*length, item);
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_valid_utf8(*bytes)) return Fail(str_cat(item, " is not valid UTF-8"));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace vesk
