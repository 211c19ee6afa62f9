// CRC-32 (IEEE 802.3, reflected, initial value and final XOR 0xFFFFFFFF): the checksum of the
// database manifest, the footer and every log entry.
#pragma once

#include <cstdint>
#include <span>

namespace vesk {

uint32_t crc32_of(std::span<const uint8_t> bytes);

}  // namespace vesk
