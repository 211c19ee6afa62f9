/*
 * Serves the ChaCha keystream of the seed's key one 32-bit word at a time, generating a fresh
 * 16-word block whenever the current one is used up.
 */
#include "vector/muvera/random_stream.h"

#include <bit>

namespace vesk {

ChaChaKey key_from_seed(uint64_t seed) {
  ChaChaKey key;
  for (uint32_t& word : key) {
    seed = seed * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
    const auto xorshifted = static_cast<uint32_t>(((seed >> 18) ^ seed) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(seed >> 59));
  }
  return key;
}

uint32_t RandomStream::next_u32() {
  if (used_ == 16) {
    block_ = chacha_block(key_, next_counter_++, 0, kRounds);
    used_ = 0;
  }
  return block_[used_++];
}

uint64_t RandomStream::next_u64() {
  // Reading low in its own statement fixes the draw order; two calls within one expression would
  // be unsequenced.
  const uint64_t low = next_u32();
  return low | (uint64_t{next_u32()} << 32);
}

}  // namespace vesk
