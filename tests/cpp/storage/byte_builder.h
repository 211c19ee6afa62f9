// Test helper: builds little-endian byte strings for hand-made stored forms.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::testing {

// Appends little-endian fields to data; every method returns *this so calls chain.
struct Bytes {
  std::vector<uint8_t> data;

  Bytes& u8(uint8_t v) {
    data.push_back(v);
    return *this;
  }
  // Low byte first: u16(0x1234) appends 0x34, then 0x12.
  Bytes& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  // The length goes in as a four-byte u32 before the raw characters, with no terminator.
  Bytes& text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    data.insert(data.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // A length-prefixed portable bitmap.
  Bytes& bitmap(const std::vector<uint8_t>& serialized) {
    u32(static_cast<uint32_t>(serialized.size()));
    return raw(serialized);
  }
};

}  // namespace vesk::testing
