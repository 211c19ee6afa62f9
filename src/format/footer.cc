/*
 * Encodes and decodes the 64-byte footer. The encoder fills a zeroed array with the magic, the
 * version and the two offsets at fixed positions, then seals bytes 0 to 59 with a CRC-32 stored at
 * byte 60. The decoder accepts only that exact size with matching magic and CRC.
 */
#include "format/footer.h"

#include "storage/crc32.h"
#include "storage/little_endian.h"

namespace vesk {

namespace {
constexpr uint32_t kFooterMagic = 0x0DEDB002;
constexpr uint32_t kFooterVersion = 1;
constexpr size_t kCrcOffset = 60;
}  // namespace

std::array<uint8_t, kFooterSize> encode_footer(const VeskFooter& footer) {
  std::array<uint8_t, kFooterSize> bytes{};
  std::span<uint8_t> out(bytes);
  store_le<uint32_t>(out, 0, kFooterMagic);
  store_le<uint32_t>(out, 4, kFooterVersion);
  store_le<uint64_t>(out, 8, footer.manifest_offset);
  store_le<uint64_t>(out, 16, footer.total_len);
  store_le<uint32_t>(out, kCrcOffset, crc32_of(out.first(kCrcOffset)));
  return bytes;
}

std::optional<VeskFooter> decode_footer(std::span<const uint8_t> bytes) {
  // The version field is never checked, so any version decodes once magic and CRC match.
  if (bytes.size() != kFooterSize || load_le<uint32_t>(bytes, 0) != kFooterMagic ||
      load_le<uint32_t>(bytes, kCrcOffset) != crc32_of(bytes.first(kCrcOffset))) {
    return std::nullopt;
  }
  return VeskFooter{load_le<uint64_t>(bytes, 8), load_le<uint64_t>(bytes, 16)};
}

}  // namespace vesk
