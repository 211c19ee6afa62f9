// ByteReader: a bounds-checked cursor over untrusted little-endian bytes.
//
// Every read checks the remaining length first and fails with an end-of-data error instead of
// reading past the end. Counts and lengths that decide an allocation are read through
// read_limited_u32, which refuses a value above its limit before anything is allocated for it.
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

  size_t remaining() const { return bytes_.size() - position_; }

  Result<uint8_t> read_u8(std::string_view item);
  Result<uint32_t> read_u32(std::string_view item);
  Result<double> read_f64(std::string_view item);
  // A u32 that must not exceed `limit`; `name` is the item's name in the error message.
  Result<uint32_t> read_limited_u32(std::string_view name, uint32_t limit);
  // The next `size` bytes, without copying.
  Result<std::span<const uint8_t>> read_bytes(size_t size, std::string_view item);
  // A u32 byte length (at most `limit`, named `length_name`) followed by that many bytes of
  // UTF-8 text; `item` names the text in the UTF-8 error.
  Result<std::string> read_string(std::string_view length_name, uint32_t limit,
                                  std::string_view item);

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace vesk
