/*
 * Implements the varint-based writer and the bounds-checked reader of the compact encoding.
 * BinaryWriter appends to its own byte vector, which take() hands over. BinaryReader walks a
 * borrowed span through take(), the only place its position advances, so a short input fails with
 * a Corruption error and leaves the position where it was. All integer readers share read_varint,
 * which caps the number of bytes by the width of the target type.
 */
#include "storage/binary_encoding.h"

#include <bit>

#include "common/str_cat.h"
#include "common/utf8.h"

namespace vesk {

// Emits the low seven bits with the continuation bit set while more bits remain, so 300 (0x12C)
// becomes 0xAC 0x02.
void BinaryWriter::put_varint(uint64_t value) {
  while (value >= 0x80) {
    bytes_.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes_.push_back(static_cast<uint8_t>(value));
}

// Zigzag mapping: value >> 63 is all ones for a negative value and zero otherwise, so 0, -1, 1, -2
// map to 0, 1, 2, 3 and small magnitudes of either sign stay short.
void BinaryWriter::put_signed(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  put_varint(bits << 1 ^ static_cast<uint64_t>(value >> 63));
}

// Least significant byte first, the order read_f32 reassembles.
void BinaryWriter::put_f32(float value) {
  const auto bits = std::bit_cast<uint32_t>(value);
  for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<uint8_t>(bits >> (8 * k)));
}

void BinaryWriter::put_f64(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  for (int k = 0; k < 8; ++k) bytes_.push_back(static_cast<uint8_t>(bits >> (8 * k)));
}

void BinaryWriter::put_bytes(std::span<const uint8_t> bytes) {
  put_varint(bytes.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void BinaryWriter::put_string(std::string_view text) {
  put_bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Result<std::span<const uint8_t>> BinaryReader::take(size_t size) {
  if (remaining() < size) {
    return Fail(ErrorCode::Corruption,
                str_cat("unexpected end of input: ", size, " bytes needed at offset ", position_,
                        ", ", remaining(), " left"));
  }
  auto bytes = bytes_.subspan(position_, size);
  position_ += size;
  return bytes;
}

// At most ceil(width / 7) bytes; the last possible byte may carry only the bits that remain of
// the width, and no continuation bit.
Result<uint64_t> BinaryReader::read_varint(unsigned width_bits) {
  // For 16 bits, max_bytes is 3 and last_bits is 2, so a third byte must be below 4. That same
  // check rejects a continuation bit in the last byte, which ends the loop there. For 64 bits the
  // tenth byte must be 0 or 1.
  const unsigned max_bytes = (width_bits + 6) / 7;
  const unsigned last_bits = width_bits - 7 * (max_bytes - 1);
  uint64_t value = 0;
  for (unsigned i = 0;; ++i) {
    auto byte = take(1);
    if (!byte) return std::unexpected(byte.error());
    const uint8_t b = (*byte)[0];
    if (i + 1 == max_bytes && b >= (1u << last_bits)) {
      return Fail(ErrorCode::Corruption, str_cat("varint exceeds ", width_bits, " bits"));
    }
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
}

Result<uint8_t> BinaryReader::read_u8() {
  auto byte = take(1);
  if (!byte) return std::unexpected(byte.error());
  return (*byte)[0];
}

Result<uint16_t> BinaryReader::read_u16() {
  auto value = read_varint(16);
  if (!value) return std::unexpected(value.error());
  return static_cast<uint16_t>(*value);
}

Result<uint32_t> BinaryReader::read_u32() {
  auto value = read_varint(32);
  if (!value) return std::unexpected(value.error());
  return static_cast<uint32_t>(*value);
}

Result<uint64_t> BinaryReader::read_u64() { return read_varint(64); }

Result<int64_t> BinaryReader::read_i64() {
  auto value = read_varint(64);
  if (!value) return std::unexpected(value.error());
  // Zigzag decode: ~(v & 1) + 1 is 0 or all ones, so 3 gives 1 ^ ~0 = -2 and 2 gives 1.
  return static_cast<int64_t>(*value >> 1 ^ (~(*value & 1) + 1));
}

Result<float> BinaryReader::read_f32() {
  auto bytes = take(4);
  if (!bytes) return std::unexpected(bytes.error());
  uint32_t bits = 0;
  // Byte 3 ends up most significant, so the bytes 00 00 80 3F read as 0x3F800000, which is 1.0f.
  for (int k = 3; k >= 0; --k) bits = bits << 8 | (*bytes)[k];
  return std::bit_cast<float>(bits);
}

Result<double> BinaryReader::read_f64() {
  auto bytes = take(8);
  if (!bytes) return std::unexpected(bytes.error());
  uint64_t bits = 0;
  for (int k = 7; k >= 0; --k) bits = bits << 8 | (*bytes)[k];
  return std::bit_cast<double>(bits);
}

Result<bool> BinaryReader::read_bool() {
  auto byte = read_u8();
  if (!byte) return std::unexpected(byte.error());
  if (*byte > 1) return Fail(ErrorCode::Corruption, str_cat("invalid boolean byte ", *byte));
  return *byte == 1;
}

Result<bool> BinaryReader::read_option_tag() {
  auto byte = read_u8();
  if (!byte) return std::unexpected(byte.error());
  if (*byte > 1) return Fail(ErrorCode::Corruption, str_cat("invalid option tag ", *byte));
  return *byte == 1;
}

Result<std::span<const uint8_t>> BinaryReader::read_bytes() {
  // The length is a full 64-bit varint, and take() refuses any length beyond the bytes left before
  // anything uses it.
  auto length = read_u64();
  if (!length) return std::unexpected(length.error());
  return take(*length);
}

Result<std::string> BinaryReader::read_string() {
  auto bytes = read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_valid_utf8(*bytes)) return Fail(ErrorCode::Corruption, "invalid UTF-8 in string");
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<uint64_t> BinaryReader::read_count() {
  auto count = read_u64();
  if (!count) return count;
  // Each element takes at least one byte, so a larger count cannot be genuine and is refused
  // before a caller allocates for it.
  if (*count > remaining()) {
    return Fail(ErrorCode::Corruption,
                str_cat("count ", *count, " exceeds the ", remaining(), " bytes left"));
  }
  return count;
}

Result<uint32_t> BinaryReader::read_variant(uint32_t variant_count) {
  auto index = read_u32();
  if (!index) return index;
  if (*index >= variant_count) {
    return Fail(ErrorCode::Corruption, str_cat("unknown variant index ", *index));
  }
  return index;
}

}  // namespace vesk
