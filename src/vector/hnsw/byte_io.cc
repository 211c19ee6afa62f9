/*
 * Implements the reading half of little-endian decoding. Every typed read goes through read_bytes,
 * which checks the count against the bytes that remain before it moves the position, so a failed
 * read leaves the position where it was.
 */
#include "vector/hnsw/byte_io.h"

#include <bit>

#include "common/str_cat.h"

namespace vesk {

HNSWResult<std::span<const uint8_t>> ByteReader::read_bytes(size_t count) {
  // Comparing against remaining() cannot overflow even when a count read from the data is huge, as
  // position_ + count could.
  if (count > remaining()) {
    return std::unexpected(HNSWError::Storage{str_cat("Data too short: need ", count,
                                                      " bytes at position ", position_,
                                                      ", have ", bytes_.size())});
  }
  const auto bytes = bytes_.subspan(position_, count);
  position_ += count;
  return bytes;
}

HNSWResult<void> ByteReader::skip(size_t count) {
  auto skipped = read_bytes(count);
  if (!skipped) return std::unexpected(skipped.error());
  return {};
}

template <class T>
HNSWResult<T> ByteReader::read_le() {
  auto bytes = read_bytes(sizeof(T));
  if (!bytes) return std::unexpected(bytes.error());
  return load_le<T>(*bytes, 0);
}

HNSWResult<uint8_t> ByteReader::read_u8() { return read_le<uint8_t>(); }
HNSWResult<uint16_t> ByteReader::read_u16() { return read_le<uint16_t>(); }
HNSWResult<uint32_t> ByteReader::read_u32() { return read_le<uint32_t>(); }
HNSWResult<uint64_t> ByteReader::read_u64() { return read_le<uint64_t>(); }

HNSWResult<float> ByteReader::read_f32() {
  auto bits = read_u32();
  if (!bits) return std::unexpected(bits.error());
  // This reinterprets the bits without converting them, so NaN payloads and -0 survive a round
  // trip through ByteWriter::f32.
  return std::bit_cast<float>(*bits);
}

void ByteWriter::f32(float value) { put(std::bit_cast<uint32_t>(value)); }

}  // namespace vesk
