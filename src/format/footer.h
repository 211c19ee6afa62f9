// VeskFooter: the last 64 bytes of the database file, locating the manifest.
//
// Layout (little-endian): magic 0x0DEDB002 u32, version 1 u32, manifest_offset u64 (where the
// ManifestHeader starts), total_len u64 (just past the manifest bytes, where the footer starts),
// 36 zero bytes, crc u32 = CRC-32 of bytes 0 to 59. A footer is valid when magic and CRC match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vesk {

inline constexpr size_t kFooterSize = 64;

struct VeskFooter {
  uint64_t manifest_offset = 0;
  uint64_t total_len = 0;

  friend bool operator==(const VeskFooter&, const VeskFooter&) = default;
};

std::array<uint8_t, kFooterSize> encode_footer(const VeskFooter& footer);
// The footer held in `bytes` (exactly kFooterSize long), or nothing when magic or CRC is wrong.
std::optional<VeskFooter> decode_footer(std::span<const uint8_t> bytes);

}  // namespace vesk
