#include "text/word_splitter.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include "text/word_characters.h"

namespace vesk {

namespace {

// The value bits of a lead byte (0xC0 and above), as the tokenizer's decoder takes them; it
// reads the five- and six-byte forms too, and 0xFE and 0xFF as zero.
constexpr uint32_t lead_bits(uint32_t byte) {
  if (byte < 0xE0) return byte & 0x1F;
  if (byte < 0xF0) return byte & 0x0F;
  if (byte < 0xF8) return byte & 0x07;
  if (byte < 0xFC) return byte & 0x03;
  if (byte < 0xFE) return byte & 0x01;
  return 0;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Reads the character at `at` (not ASCII) and moves past it. A lead byte takes every
// continuation byte that follows, whatever its form announces, the value wrapping at 32 bits.
uint32_t read_character(const unsigned char*& at, const unsigned char* end) {
  uint32_t c = *at++;
  if (c < 0xC0) return c;  // a stray continuation byte
  c = lead_bits(c);
  while (at < end && is_continuation(*at)) c = (c << 6) + (*at++ & 0x3F);
  const bool invalid = c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE;
  return invalid ? 0xFFFD : c;
}

const WordCharacterRun& run_of(uint32_t c) {
  const WordCharacterRun* end = kWordCharacterRuns + kWordCharacterRunCount;
  const WordCharacterRun* after = std::upper_bound(
      kWordCharacterRuns, end, c, [](uint32_t value, const WordCharacterRun& run) {
        return value < run.first;
      });
  return after[-1];
}

uint32_t fold(const WordCharacterRun& run, uint32_t c) {
  if (run.alternate && (c - run.first) % 2 != 0) return c;
  return c + static_cast<uint32_t>(run.fold_offset);
}

// UTF-8 of `c`; a value above U+10FFFF (only malformed input makes one) keeps its low 21 bits
// in the four-byte form, as the tokenizer writes it.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Each byte's fold when it is an ASCII word character (a letter or a digit), else 0.
constexpr std::array<char, 256> kAsciiWordFold = [] {
  std::array<char, 256> fold{};
  for (int c = '0'; c <= '9'; ++c) fold[c] = static_cast<char>(c);
  for (int c = 'a'; c <= 'z'; ++c) fold[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) fold[c] = static_cast<char>(c - 'A' + 'a');
  return fold;
}();

void append_ascii_folded(std::string& word, const unsigned char* from, const unsigned char* to) {
  const size_t start = word.size();
  word.append(reinterpret_cast<const char*>(from), static_cast<size_t>(to - from));
  for (auto it = word.begin() + static_cast<ptrdiff_t>(start); it != word.end(); ++it) {
    *it = kAsciiWordFold[static_cast<unsigned char>(*it)];
  }
}

}  // namespace

Result<std::vector<std::string>> split_words(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return Fail(ErrorCode::InvalidArgument, "Invalid query: text too long");
  }
  std::vector<std::string> words;
  // A guess at the count, for fewer moves of the words; capped, as a long text may hold few.
  words.reserve(std::min<size_t>(text.size() / 8, 1024));
  std::string word;  // a word read in pieces (it meets a byte beyond ASCII), folded
  auto end_word = [&] {
    if (!word.empty()) words.emplace_back(word);
    word.clear();
  };
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  while (at < end) {
    const auto* run = at;  // ASCII word characters go by runs
    while (at < end && kAsciiWordFold[*at]) ++at;
    const bool whole_word = word.empty() && (at == end || *at < 0x80);
    if (at != run) append_ascii_folded(whole_word ? words.emplace_back() : word, run, at);
    if (at == end) break;
    if (*at < 0x80) {
      ++at;
      end_word();
      continue;
    }
    const uint32_t c = read_character(at, end);
    const WordCharacterRun& character_run = run_of(c);
    if (character_run.kind == kWord || (character_run.kind == kJoining && !word.empty())) {
      append_utf8(word, fold(character_run, c));
    } else {
      end_word();
    }
  }
  end_word();
  return words;
}

}  // namespace vesk
