/*
 * Converts VeskHeader to and from its fixed 4,096-byte form. encode_header starts from a
 * zero-filled array, so the gaps and the tail beyond byte 48 stay zero, and stores each field
 * little-endian at its offset. decode_header checks length and magic, then reads the same offsets
 * back.
 */
#include "format/header.h"

#include <cstring>

#include "storage/little_endian.h"

namespace vesk {

namespace {
constexpr char kMagic[4] = {'V', 'E', 'S', 'K'};
constexpr uint8_t kHighestQuantizationCode = 4;
}  // namespace

std::array<uint8_t, kHeaderSize> encode_header(const VeskHeader& header) {
  std::array<uint8_t, kHeaderSize> bytes{};
  std::span<uint8_t> out(bytes);
  // The four magic characters are copied without a terminator, filling exactly bytes 0 to 3.
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  store_le<uint16_t>(out, 4, header.version_major);
  store_le<uint16_t>(out, 6, header.version_minor);
  store_le<uint32_t>(out, 8, header.dimensions);
  store_le<uint64_t>(out, 12, header.count);
  out[20] = static_cast<uint8_t>(header.quantization);
  out[21] = header.metric.to_byte();
  store_le<uint32_t>(out, 24, header.hnsw_m);
  store_le<uint32_t>(out, 28, header.hnsw_ef_construction);
  store_le<uint32_t>(out, 32, header.hnsw_ef_search);
  store_le<uint64_t>(out, 40, header.entry_point);
  return bytes;
}

Result<VeskHeader> decode_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return Fail(ErrorCode::Corruption, "Invalid magic bytes");
  }
  VeskHeader header;
  header.version_major = load_le<uint16_t>(bytes, 4);
  header.version_minor = load_le<uint16_t>(bytes, 6);
  header.dimensions = load_le<uint32_t>(bytes, 8);
  header.count = load_le<uint64_t>(bytes, 12);
  // The range is checked before the cast, so a byte such as 9 reads as F32 instead of becoming an
  // enum value with no name.
  header.quantization = bytes[20] <= kHighestQuantizationCode
                            ? static_cast<QuantizationCode>(bytes[20])
                            : QuantizationCode::F32;
  header.metric = Metric::from_byte(bytes[21]);
  header.hnsw_m = load_le<uint32_t>(bytes, 24);
  header.hnsw_ef_construction = load_le<uint32_t>(bytes, 28);
  header.hnsw_ef_search = load_le<uint32_t>(bytes, 32);
  header.entry_point = load_le<uint64_t>(bytes, 40);
  return header;
}

}  // namespace vesk
