/*
 * Allocates zero-filled words and lists the set bits word by word, lowest first.
 */
#include "vector/hnsw/atomic_bitvec.h"

namespace vesk {

AtomicBitVec::AtomicBitVec(size_t capacity)
    : words_(std::make_unique<std::atomic<uint64_t>[]>((capacity + 63) / 64)),
      capacity_(capacity) {}

std::vector<uint32_t> AtomicBitVec::set_bits() const {
  std::vector<uint32_t> bits;
  for (size_t w = 0; w < (capacity_ + 63) / 64; ++w) {
    uint64_t word = words_[w].load(std::memory_order_acquire);
    while (word != 0) {
      bits.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
      // This clears the lowest set bit, so 0b1010 in word 1 yields 65, then 67.
      word &= word - 1;
    }
  }
  return bits;
}

}  // namespace vesk
