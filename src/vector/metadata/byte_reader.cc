#include "vector/metadata/byte_reader.h"

#include <bit>
#include <cstring>

#include "common/str_cat.h"

namespace vesk {

namespace {

// True when `text` is well-formed UTF-8: shortest encodings only, no surrogates, nothing
// above U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> text) {
  size_t i = 0;
  while (i < text.size()) {
    uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint8_t second_min = 0x80, second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_min = 0xA0;  // overlong
      if (lead == 0xED) second_max = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_min = 0x90;  // overlong
      if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    if (text[i + 1] < second_min || text[i + 1] > second_max) return false;
    for (size_t k = 2; k < length; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

Result<std::span<const uint8_t>> ByteReader::read_bytes(size_t size, std::string_view item) {
  if (remaining() < size) {
    return Fail(str_cat("Unexpected end of data reading ", item, ": ", size, " bytes needed, ",
                        remaining(), " left"));
  }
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
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

Result<double> ByteReader::read_f64(std::string_view item) {
  auto bytes = read_bytes(8, item);
  if (!bytes) return std::unexpected(bytes.error());
  uint64_t bits = 0;
  for (int k = 7; k >= 0; --k) bits = bits << 8 | (*bytes)[k];
  return std::bit_cast<double>(bits);
}

Result<uint32_t> ByteReader::read_limited_u32(std::string_view name, uint32_t limit) {
  auto value = read_u32(name);
  if (!value) return value;
  if (*value > limit) return Fail(str_cat(name, " too large: ", *value, " > ", limit));
  return value;
}

Result<std::string> ByteReader::read_string(std::string_view length_name, uint32_t limit,
                                            std::string_view item) {
  auto length = read_limited_u32(length_name, limit);
  if (!length) return std::unexpected(length.error());
  auto bytes = read_bytes(*length, item);
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_valid_utf8(*bytes)) return Fail(str_cat(item, " is not valid UTF-8"));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace vesk
