// ByteReader: a bounds-checked cursor over untrusted little-endian bytes, the one reader of every
// fixed-width layout the files hold (segment files, the field index, payloads, log entries).
//
// Every read checks the remaining length first and fails instead of reading past the end; the
// position advances only with a successful read. An end-of-data error names the item when the
// caller gives one ("Unexpected end of data reading {item}: {n} bytes needed, {r} left"), and
// otherwise the position ("Data too short: need {n} bytes at position {p}, have {length}").
// Byte strings are views into the input, and counts that decide an allocation are read through
// read_limited_u32, which refuses a value above its limit before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return position_; }
  size_t remaining() const { return bytes_.size() - position_; }

  Result<uint8_t> read_u8(std::string_view item = {});
  Result<uint16_t> read_u16(std::string_view item = {});
  Result<uint32_t> read_u32(std::string_view item = {});
  Result<uint64_t> read_u64(std::string_view item = {});
  Result<float> read_f32(std::string_view item = {});
  Result<double> read_f64(std::string_view item = {});
  // The next `count` bytes, without copying.
  Result<std::span<const uint8_t>> read_bytes(size_t count, std::string_view item = {});
  // Advances over `count` bytes that carry nothing (padding).
  Result<void> skip(size_t count);
  // A u32 that must not exceed `limit`; `name` is the item's name in the error message.
  Result<uint32_t> read_limited_u32(std::string_view name, uint32_t limit);
  // A u32 byte length (at most `limit`, named `length_name`) followed by that many bytes of
  // UTF-8 text; `item` names the text in the UTF-8 error.
  Result<std::string> read_string(std::string_view length_name, uint32_t limit,
                                  std::string_view item);

 private:
  template <class T>
  Result<T> read_le(std::string_view item);

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace vesk
