// ByteWriter: appends little-endian integers, floats and length-prefixed items to a byte string,
// the one writer of the layouts ByteReader reads.
//
// Lengths and counts are stored as u32; put_length refuses a value that does not fit instead of
// truncating it, so a written byte string always reads back as what was written.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/little_endian.h"

namespace vesk {

class ByteWriter {
 public:
  void put_u8(uint8_t value) { bytes_.push_back(value); }
  void put_u16(uint16_t value) { put(value); }
  void put_u32(uint32_t value) { put(value); }
  void put_u64(uint64_t value) { put(value); }
  void put_f32(float value) { put(std::bit_cast<uint32_t>(value)); }
  void put_f64(double value) { put(std::bit_cast<uint64_t>(value)); }
  void put_bytes(std::span<const uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // A count or length as u32; fails, naming `item` and the value, when it exceeds the u32 range.
  Result<void> put_length(std::string_view item, size_t value);
  // A u32 byte length (named `item` in the overflow error) followed by the bytes of `text`.
  Result<void> put_string(std::string_view item, std::string_view text);

  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  template <class T>
  void put(T value) {
    const size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    store_le<T>(bytes_, at, value);
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace vesk
