// The ChaCha block function over a 256-bit key, a 64-bit block counter and a 64-bit stream
// number, with the number of rounds as a parameter (the encoder's generator uses 12).
//
// Input state: words 0-3 the constants 0x61707865 0x3320646E 0x79622D32 0x6B206574, words 4-11
// the key, 12-13 the counter (low, high), 14-15 the stream number (low, high). The output block
// is the state after `rounds` rounds (columns then diagonals, alternating) plus the input state,
// word by word. Its bytes are the words written little-endian in order.
#pragma once

#include <array>
#include <cstdint>

namespace vesk {

using ChaChaKey = std::array<uint32_t, 8>;
using ChaChaBlock = std::array<uint32_t, 16>;

// `rounds` must be even (whole double rounds).
ChaChaBlock chacha_block(const ChaChaKey& key, uint64_t counter, uint64_t stream, int rounds);

}  // namespace vesk
