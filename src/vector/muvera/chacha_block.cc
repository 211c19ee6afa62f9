/*
 * Computes one ChaCha block. The input state is the constants, key, counter and stream words; each
 * pass of the loop is a column round followed by a diagonal round; the input is added back at the
 * end.
 */
#include "vector/muvera/chacha_block.h"

#include <bit>

namespace vesk {

namespace {

void quarter_round(ChaChaBlock& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaChaBlock chacha_block(const ChaChaKey& key, uint64_t counter, uint64_t stream, int rounds) {
  ChaChaBlock input{0x61707865, 0x3320646E, 0x79622D32, 0x6B206574};
  for (int i = 0; i < 8; ++i) input[4 + i] = key[i];
  input[12] = static_cast<uint32_t>(counter);
  input[13] = static_cast<uint32_t>(counter >> 32);
  input[14] = static_cast<uint32_t>(stream);
  input[15] = static_cast<uint32_t>(stream >> 32);

  ChaChaBlock x = input;
  // Each pass is two rounds, so rounds 12 runs six passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Additions wrap modulo 2^32 as uint32_t arithmetic.
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

}  // namespace vesk
