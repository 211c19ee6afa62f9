// RandomStream: the reproducible generator behind the encoder's random matrices.
//
// The stream is the 12-round ChaCha keystream (chacha_block.h) of a key derived from a u64
// seed, stream number 0, block counter starting at 0, read as consecutive 32-bit words. A
// 64-bit draw is two consecutive words, the first as the low half; draws run across block
// boundaries without skipping a word. The matrices of persistent stores are regenerated from
// the seed on every open, so this sequence must never change.
#pragma once

#include <cstdint>

#include "vector/muvera/chacha_block.h"

namespace vesk {

// The key of seed s: eight words, each one step of PCG-XSH-RR:
// s <- s * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3, then the word is the low 32 bits of
// ((s >> 18) ^ s) >> 27, rotated right by s >> 59.
ChaChaKey key_from_seed(uint64_t seed);

class RandomStream {
 public:
  static constexpr int kRounds = 12;

  explicit RandomStream(uint64_t seed) : key_(key_from_seed(seed)) {}

  uint32_t next_u32();
  uint64_t next_u64();

 private:
  ChaChaKey key_;
  uint64_t next_counter_ = 0;
  ChaChaBlock block_{};
  int used_ = 16;  // words of block_ already handed out; 16 = a new block is needed
};

}  // namespace vesk
