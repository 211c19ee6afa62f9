// Fixed-width little-endian integers in byte buffers, for the fixed layouts of the database file
// header and footer, the log entry header and the log meta record. Callers guarantee the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk {

template <class T>
void store_le(std::span<uint8_t> out, size_t at, T value) {
  for (size_t k = 0; k < sizeof(T); ++k) out[at + k] = static_cast<uint8_t>(value >> (8 * k));
}

template <class T>
T load_le(std::span<const uint8_t> in, size_t at) {
  T value = 0;
  for (size_t k = sizeof(T); k-- > 0;) value = static_cast<T>(value << 8 | in[at + k]);
  return value;
}

}  // namespace vesk
