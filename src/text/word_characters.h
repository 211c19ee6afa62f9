// The character table of the word splitter (word_splitter.h), generated from the tokenizer whose
// words the index has always held (scripts/generate_word_characters.py writes
// word_characters.cc).
//
// Every 32-bit code point value belongs to exactly one run: the last run whose `first` is not
// above it (runs are sorted by `first`, the first run starts at 0 and the last reaches past the
// largest value). A run gives the kind of its code points and their case fold: the code point
// plus `fold_offset`, or, for an `alternate` run, plus `fold_offset` at an even distance from
// `first` and unchanged at an odd one. Separators are never folded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

enum WordCharacterKind : uint8_t {
  kSeparator,  // ends a word and is dropped
  kWord,       // starts or continues a word
  kJoining,    // continues a word (some combining accents) but is a separator before one
};

struct WordCharacterRun {
  uint32_t first;
  WordCharacterKind kind;
  int32_t fold_offset;
  bool alternate;
};

extern const WordCharacterRun kWordCharacterRuns[];
extern const size_t kWordCharacterRunCount;

}  // namespace vesk
