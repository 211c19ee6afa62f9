// Bit packing of small unsigned integers: `count` values of `bits` bits each, least significant
// bit first, in ceil(count * bits / 8) bytes. Postings store document gaps and term frequencies
// this way, one block of up to 128 values at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk {

// The bits needed for the largest of `values` (0 when all are zero).
uint8_t bits_needed(std::span<const uint32_t> values);
// The bytes `count` values of `bits` bits take.
inline size_t packed_size(size_t count, uint8_t bits) { return (count * bits + 7) / 8; }
// Appends `values`, each of `bits` bits (at most 32), to `out`.
void pack_bits(std::span<const uint32_t> values, uint8_t bits, std::vector<uint8_t>& out);
// Reads `out.size()` values of `bits` bits from `in`, which holds at least
// packed_size(out.size(), bits) bytes.
void unpack_bits(const uint8_t* in, uint8_t bits, std::span<uint32_t> out);

}  // namespace vesk
