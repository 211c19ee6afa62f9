// The word splitter against the tokenizer it replaces (reference_word_splitter.h): the same words
// for every code point, for malformed UTF-8 and for random and mutated texts.
#include "text/word_splitter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "reference_word_splitter.h"

namespace vesk {
namespace {

// The UTF-8 form of any 31-bit value, surrogates and the five- and six-byte forms included.
std::string encode_any(uint32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  int length = c < 0x800 ? 2 : c < 0x10000 ? 3 : c < 0x200000 ? 4 : c < 0x4000000 ? 5 : 6;
  std::string out(length, '\0');
  for (int i = length - 1; i > 0; --i, c >>= 6) out[i] = static_cast<char>(0x80 | (c & 0x3F));
  out[0] = static_cast<char>((0xFF00 >> length) | c);
  return out;
}

class SplitWords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reference = ReferenceWordSplitter::create();
    ASSERT_TRUE(reference) << reference.error().message();
    reference_.emplace(std::move(*reference));
  }

  // The number of texts split differently (the first few are reported).
  size_t count_differences(const std::vector<std::string>& texts) {
    size_t differences = 0;
    for (const std::string& text : texts) {
      auto ours = split_words(text);
      auto theirs = reference_->split(text);
      EXPECT_TRUE(ours && theirs);
      if (ours && theirs && *ours == *theirs) continue;
      if (++differences <= 5) ADD_FAILURE() << "splits differently: " << ::testing::PrintToString(text);
    }
    return differences;
  }

  std::optional<ReferenceWordSplitter> reference_;
};

TEST_F(SplitWords, EveryCodePointIsReadAndFoldedAsBefore) {
  // Alone, between letters and doubled: whether it starts a word, continues one, and its fold.
  std::vector<std::string> texts;
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::string character = encode_any(c);
    texts.push_back(character + " x" + character + "x " + character + character);
    if (texts.size() == 4096 || c == 0x10FFFF) {
      ASSERT_EQ(count_differences(texts), 0u) << "below U+" << std::hex << c;
      texts.clear();
    }
  }
}

TEST_F(SplitWords, MalformedTextIsReadAsBefore) {
  const std::vector<std::string> texts = {
      std::string("ab\0cd", 5),         // NUL separates
      "ab\xAA" "cd \xB5x \x80y",        // stray continuation bytes stand for themselves
      "ab\xC3",                         // a lead byte at the end
      "ab\xC1\x81" "cd \xE0\x80\x81x",  // overlong forms
      "x\xED\xA0\x80y \xED\xBF\xBFz",   // surrogate halves
      "x\xEF\xBF\xBEy \xEF\xBF\xBFz",   // U+FFFE and U+FFFF
      "a\xF8\x88\x80\x80\x80" "b \xFC\x84\x80\x80\x80\x80" "c \xFE\xBF" "d \xFF" "e",
      "a\xF4\x90\x80\x80" "b",          // above U+10FFFF
      "a\xC2\x80\x80\x80\x80\x80\x81\xA9" "b",  // continuation bytes past the form, wrapping
      "a\xE0\xBF\xBF\xBF\xBF\xBF\xBF\xBF\xBF" "b",
      "\xCC\x81" "a\xCC\x81 \xCC\x80\xCC\x80",  // joining accents only continue words
      "\xC3\x89T\xC3\x89 \xC4\xB0 \xE1\xBA\x9E \xF0\x90\x90\x80",  // case folds
  };
  EXPECT_EQ(count_differences(texts), 0u);
}

TEST_F(SplitWords, RandomAndMutatedTextsSplitAsBefore) {
  std::mt19937 random(26);
  // Pieces: ASCII, any byte, characters near interesting ranges, long continuation tails.
  const uint32_t centres[] = {0x41, 0xC0, 0x130, 0x300, 0x3A3, 0x10A0, 0x1E9E, 0x2160,
                              0x24B6, 0xD800, 0xFFFD, 0x10400, 0x1D400, 0xE0100, 0x10FFFF};
  auto piece = [&]() -> std::string {
    switch (random() % 5) {
      case 0: return std::string(1, static_cast<char>(' ' + random() % 95));
      case 1: return std::string(1, static_cast<char>(random() % 256));
      case 2: return encode_any(centres[random() % std::size(centres)] + random() % 64);
      case 3: return encode_any(random() % 0x110000);
      default: {
        std::string tail(1, static_cast<char>(0xC0 + random() % 64));
        for (uint32_t n = random() % 8; n > 0; --n) tail += static_cast<char>(0x80 + random() % 64);
        return tail;
      }
    }
  };
  const std::string sample =
      "Ünïcode Straße ΣΊΣΥΦΟΣ İstanbul Ⅻ ⓐⓑ 𐐀𐐨 naïve café ﬁne 東京 ١٢٣ x\xCC\x81y";
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (uint32_t n = random() % 24; n > 0; --n) text += piece();
    texts.push_back(text);
    std::string mutated = sample;
    for (uint32_t n = 1 + random() % 4; n > 0; --n) {
      mutated[random() % mutated.size()] = static_cast<char>(random() % 256);
    }
    texts.push_back(mutated);
  }
  EXPECT_EQ(count_differences(texts), 0u);
}

}  // namespace
}  // namespace vesk
