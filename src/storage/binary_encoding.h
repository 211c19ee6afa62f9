// The compact binary encoding of the database manifest and the structured payloads stored in it.
//
// Unsigned integers are LEB128 varints (7 bits per byte, least significant group first, at most
// 3/5/10 bytes for 16/32/64 bits); signed integers are zigzag-mapped first. Floats are
// little-endian IEEE 754, booleans and option tags one byte 0 or 1, strings, byte strings, lists
// and maps a varint count followed by their contents, enums a varint variant index, and structs
// their fields in declaration order with no framing.
//
// The reader works on untrusted bytes: it never reads past its input, refuses over-long or
// over-wide varints, invalid tags and invalid UTF-8, and checks every count against the bytes
// that remain before a caller can allocate for it (each element takes at least one byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vesk {

class BinaryWriter {
 public:
  void put_u8(uint8_t value) { bytes_.push_back(value); }
  // Any unsigned integer of up to 64 bits.
  void put_varint(uint64_t value);
  void put_signed(int64_t value);
  void put_f32(float value);
  void put_f64(double value);
  void put_bool(bool value) { put_u8(value ? 1 : 0); }
  void put_option_tag(bool present) { put_bool(present); }
  // A length-prefixed byte string (also used for text).
  void put_bytes(std::span<const uint8_t> bytes);
  void put_string(std::string_view text);

  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - position_; }

  Result<uint8_t> read_u8();
  Result<uint16_t> read_u16();
  Result<uint32_t> read_u32();
  Result<uint64_t> read_u64();
  Result<int64_t> read_i64();
  Result<float> read_f32();
  Result<double> read_f64();
  Result<bool> read_bool();
  // Whether an optional value follows.
  Result<bool> read_option_tag();
  // A length-prefixed byte string, as a view into the input.
  Result<std::span<const uint8_t>> read_bytes();
  Result<std::string> read_string();
  // The element count of a list or map; at most the number of bytes left.
  Result<uint64_t> read_count();
  // An enum variant index below `variant_count`.
  Result<uint32_t> read_variant(uint32_t variant_count);

 private:
  Result<uint64_t> read_varint(unsigned width_bits);
  Result<std::span<const uint8_t>> take(size_t size);

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace vesk
