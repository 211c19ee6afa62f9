// WordNumbers: numbers distinct words densely, 0, 1, 2, ... in the order they are first seen,
// and keeps a copy of each.
//
// Segments are built from documents whose words are these numbers, so that a word is looked up
// once when it is queued (while its text is still in cache) or once per merged segment, instead
// of once per occurrence while postings are gathered. An open-addressing table of (hash, number)
// pairs, at most half full, finds a word with one probe most of the time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class WordNumbers {
 public:
  // The number of `word`, given a new one when it was not seen yet.
  uint32_t number(std::string_view word);
  // Views into this object: valid until the next number() or clear().
  std::string_view word(uint32_t number) const { return words_[number]; }
  uint32_t size() const { return static_cast<uint32_t>(words_.size()); }
  void clear();

 private:
  void grow();

  std::vector<std::string> words_;
  // Per slot: the word's hash in the high half, its number + 1 in the low one; 0 when empty.
  std::vector<uint64_t> slots_;
};

}  // namespace vesk
