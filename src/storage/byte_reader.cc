/*
 * Implements ByteReader's reads on top of read_bytes, the single place the position moves.
 * Fixed-width values are decoded with load_le, floats by bit-casting their integer bits, and
 * strings by a limited length followed by a UTF-8 check.
 */
#include "storage/byte_reader.h"

#include <bit>

#include "common/str_cat.h"
#include "common/utf8.h"
#include "storage/little_endian.h"

namespace vesk {

Result<std::span<const uint8_t>> ByteReader::read_bytes(size_t count, std::string_view item) {
  if (remaining() < count) {
    // Without an item name, the message gives the full input length as "have" rather than the
    // bytes left.
    if (item.empty()) {
      return Fail(ErrorCode::Corruption,
                  str_cat("Data too short: need ", count, " bytes at position ", position_,
                          ", have ", bytes_.size()));
    }
    return Fail(ErrorCode::Corruption, str_cat("Unexpected end of data reading ", item, ": ", count,
                                               " bytes needed, ", remaining(), " left"));
  }
  auto bytes = bytes_.subspan(position_, count);
  position_ += count;
  return bytes;
}

Result<void> ByteReader::skip(size_t count) {
  auto skipped = read_bytes(count);
  if (!skipped) return std::unexpected(skipped.error());
  return {};
}

template <class T>
Result<T> ByteReader::read_le(std::string_view item) {
  auto bytes = read_bytes(sizeof(T), item);
  if (!bytes) return std::unexpected(bytes.error());
  return load_le<T>(*bytes, 0);
}

Result<uint8_t> ByteReader::read_u8(std::string_view item) { return read_le<uint8_t>(item); }
Result<uint16_t> ByteReader::read_u16(std::string_view item) { return read_le<uint16_t>(item); }
Result<uint32_t> ByteReader::read_u32(std::string_view item) { return read_le<uint32_t>(item); }
Result<uint64_t> ByteReader::read_u64(std::string_view item) { return read_le<uint64_t>(item); }

Result<float> ByteReader::read_f32(std::string_view item) {
  auto bits = read_u32(item);
  if (!bits) return std::unexpected(bits.error());
  return std::bit_cast<float>(*bits);
}

Result<double> ByteReader::read_f64(std::string_view item) {
  auto bits = read_u64(item);
  if (!bits) return std::unexpected(bits.error());
  return std::bit_cast<double>(*bits);
}

Result<uint32_t> ByteReader::read_limited_u32(std::string_view name, uint32_t limit) {
  auto value = read_u32(name);
  if (!value) return value;
  // read_u32 has already moved past the four bytes, so they stay consumed when this check fails.
  // With limit 16 and a stored 20, the error reads "<name> too large: 20 > 16".
  if (*value > limit) {
    return Fail(ErrorCode::Corruption, str_cat(name, " too large: ", *value, " > ", limit));
  }
  return value;
}

Result<std::string> ByteReader::read_string(std::string_view length_name, uint32_t limit,
                                            std::string_view item) {
  auto length = read_limited_u32(length_name, limit);
  if (!length) return std::unexpected(length.error());
  // The length is capped before read_bytes and read_bytes returns a view, so the only allocation
  // is the final std::string of checked bytes.
  auto bytes = read_bytes(*length, item);
  if (!bytes) return std::unexpected(bytes.error());
  // The check covers the whole byte run, so a character cut short at its end fails too.
  if (!is_valid_utf8(*bytes)) {
    return Fail(ErrorCode::Corruption, str_cat(item, " is not valid UTF-8"));
  }
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace vesk
