/*
 * Numbers words densely through a linear-probing table of packed (hash, number + 1) slots.
 * number() grows the table before probing, and grow() reinserts the slots by their stored hashes
 * without rehashing any text.
 */
#include "text/word_numbers.h"

#include "common/string_hash.h"

namespace vesk {

namespace {

constexpr size_t kInitialSlots = 1024;

uint64_t slot_of(uint32_t hash, uint32_t number) {
  // The +1 keeps every used slot nonzero, number 0 included, because 0 marks an empty slot.
  return (static_cast<uint64_t>(hash) << 32) | (static_cast<uint64_t>(number) + 1);
}

}  // namespace

uint32_t WordNumbers::number(std::string_view word) {
  // Keeps the table at most half full after an insert, even when the word already exists. An empty
  // table grows to 1024 slots; with 512 words in 1024 slots, 2 * 513 > 1024 doubles it to 2048.
  if (2 * (words_.size() + 1) > slots_.size()) grow();
  const uint32_t hash = static_cast<uint32_t>(hash_string(word) >> 32);
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) {
      const uint32_t fresh = size();
      words_.emplace_back(word);
      slots_[at] = slot_of(hash, fresh);
      return fresh;
    }
    const uint32_t number = static_cast<uint32_t>(slot) - 1;
    if (static_cast<uint32_t>(slot >> 32) == hash && words_[number] == word) return number;
  }
}

void WordNumbers::clear() {
  words_.clear();
  slots_.clear();
}

void WordNumbers::grow() {
  std::vector<uint64_t> slots(slots_.empty() ? kInitialSlots : 2 * slots_.size(), 0);
  const size_t mask = slots.size() - 1;
  for (uint64_t slot : slots_) {
    if (slot == 0) continue;
    // The high half of the slot is the stored hash, so the start slot is found again without
    // reading the word.
    size_t at = (slot >> 32) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = slot;
  }
  slots_ = std::move(slots);
}

}  // namespace vesk
