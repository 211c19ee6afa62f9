// AtomicBitVec: a fixed-capacity bit set that many threads may set and read at once.
//
// set() publishes with release ordering and get() reads with acquire ordering, so whatever a
// thread wrote before setting a bit is visible to a thread that sees the bit. Indices at or
// beyond the capacity are ignored by set() and read as clear.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vesk {

class AtomicBitVec {
 public:
  explicit AtomicBitVec(size_t capacity);

  size_t capacity() const { return capacity_; }
  void set(size_t i) {
    if (i >= capacity_) return;
    words_[i / 64].fetch_or(uint64_t{1} << (i % 64), std::memory_order_release);
  }
  bool get(size_t i) const {
    if (i >= capacity_) return false;
    return (words_[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1;
  }
  // The indices of the set bits, ascending.
  std::vector<uint32_t> set_bits() const;

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  size_t capacity_;
};

}  // namespace vesk
