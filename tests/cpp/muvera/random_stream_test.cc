// The block function against the published ChaCha20 vectors of RFC 8439 (with 20 rounds), the
// seed-to-key steps, and the generator's word order across block boundaries.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vector/muvera/chacha_block.h"
#include "vector/muvera/random_stream.h"

namespace vesk {
namespace {

// Key bytes 00 01 02 ... 1f, as little-endian words.
constexpr ChaChaKey kCountingKey = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                    0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};

std::vector<uint8_t> block_bytes(const ChaChaBlock& block) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : block) {
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<uint8_t>(word >> shift));
    }
  }
  return bytes;
}

// RFC 8439 2.3.2: nonce 00:00:00:09:00:00:00:4a:00:00:00:00, block count 1. Words 12-15 of the
// input state are 00000001 09000000 4a000000 00000000, i.e. counter 0x09000000'00000001 and
// stream 0x4a000000 in this layout.
TEST(ChaChaBlockTest, TwentyRoundsReproduceTheBlockFunctionVector) {
  const ChaChaBlock expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha_block(kCountingKey, 0x09000000'00000001ULL, 0x4a000000, 20), expected);
}

// RFC 8439 2.4.2: nonce 00:00:00:00:00:00:00:4a:00:00:00:00, initial counter 1; the 114-byte
// keystream spans blocks 1 and 2, and XORed with the plaintext gives the published ciphertext.
TEST(ChaChaBlockTest, TwentyRoundsReproduceTheEncryptionKeystream) {
  const std::array<uint8_t, 114> keystream = {
      0x22, 0x4f, 0x51, 0xf3, 0x40, 0x1b, 0xd9, 0xe1, 0x2f, 0xde, 0x27, 0x6f, 0xb8, 0x63, 0x1d,
      0xed, 0x8c, 0x13, 0x1f, 0x82, 0x3d, 0x2c, 0x06, 0xe2, 0x7e, 0x4f, 0xca, 0xec, 0x9e, 0xf3,
      0xcf, 0x78, 0x8a, 0x3b, 0x0a, 0xa3, 0x72, 0x60, 0x0a, 0x92, 0xb5, 0x79, 0x74, 0xcd, 0xed,
      0x2b, 0x93, 0x34, 0x79, 0x4c, 0xba, 0x40, 0xc6, 0x3e, 0x34, 0xcd, 0xea, 0x21, 0x2c, 0x4c,
      0xf0, 0x7d, 0x41, 0xb7, 0x69, 0xa6, 0x74, 0x9f, 0x3f, 0x63, 0x0f, 0x41, 0x22, 0xca, 0xfe,
      0x28, 0xec, 0x4d, 0xc4, 0x7e, 0x26, 0xd4, 0x34, 0x6d, 0x70, 0xb9, 0x8c, 0x73, 0xf3, 0xe9,
      0xc5, 0x3a, 0xc4, 0x0c, 0x59, 0x45, 0x39, 0x8b, 0x6e, 0xda, 0x1a, 0x83, 0x2c, 0x89, 0xc1,
      0x67, 0xea, 0xcd, 0x90, 0x1d, 0x7e, 0x2b, 0xf3, 0x63};
  const std::array<uint8_t, 114> ciphertext = {
      0x6e, 0x2e, 0x35, 0x9a, 0x25, 0x68, 0xf9, 0x80, 0x41, 0xba, 0x07, 0x28, 0xdd, 0x0d, 0x69,
      0x81, 0xe9, 0x7e, 0x7a, 0xec, 0x1d, 0x43, 0x60, 0xc2, 0x0a, 0x27, 0xaf, 0xcc, 0xfd, 0x9f,
      0xae, 0x0b, 0xf9, 0x1b, 0x65, 0xc5, 0x52, 0x47, 0x33, 0xab, 0x8f, 0x59, 0x3d, 0xab, 0xcd,
      0x62, 0xb3, 0x57, 0x16, 0x39, 0xd6, 0x24, 0xe6, 0x51, 0x52, 0xab, 0x8f, 0x53, 0x0c, 0x35,
      0x9f, 0x08, 0x61, 0xd8, 0x07, 0xca, 0x0d, 0xbf, 0x50, 0x0d, 0x6a, 0x61, 0x56, 0xa3, 0x8e,
      0x08, 0x8a, 0x22, 0xb6, 0x5e, 0x52, 0xbc, 0x51, 0x4d, 0x16, 0xcc, 0xf8, 0x06, 0x81, 0x8c,
      0xe9, 0x1a, 0xb7, 0x79, 0x37, 0x36, 0x5a, 0xf9, 0x0b, 0xbf, 0x74, 0xa3, 0x5b, 0xe6, 0xb4,
      0x0b, 0x8e, 0xed, 0xf2, 0x78, 0x5e, 0x42, 0x87, 0x4d};
  constexpr std::string_view kPlaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";

  std::vector<uint8_t> produced = block_bytes(chacha_block(kCountingKey, 1, 0x4a000000, 20));
  const std::vector<uint8_t> second = block_bytes(chacha_block(kCountingKey, 2, 0x4a000000, 20));
  produced.insert(produced.end(), second.begin(), second.end());
  ASSERT_EQ(kPlaintext.size(), keystream.size());
  for (size_t i = 0; i < keystream.size(); ++i) {
    EXPECT_EQ(produced[i], keystream[i]) << i;
    EXPECT_EQ(static_cast<uint8_t>(kPlaintext[i]) ^ produced[i], ciphertext[i]) << i;
  }
}

TEST(ChaChaBlockTest, RoundCountAndCounterChangeTheBlock) {
  const ChaChaBlock twelve = chacha_block(kCountingKey, 0, 0, 12);
  EXPECT_NE(twelve, chacha_block(kCountingKey, 0, 0, 20));
  EXPECT_NE(twelve, chacha_block(kCountingKey, 1, 0, 12));
  EXPECT_NE(twelve, chacha_block(kCountingKey, 0, 1, 12));
  // No rounds: the output is the input state doubled word by word.
  const ChaChaBlock none = chacha_block(kCountingKey, 0x01020304'05060708ULL, 0, 0);
  EXPECT_EQ(none[0], 0x61707865u * 2);
  EXPECT_EQ(none[4], kCountingKey[0] * 2);
  EXPECT_EQ(none[12], 0x05060708u * 2);
  EXPECT_EQ(none[13], 0x01020304u * 2);
}

// The seeding steps written out: a PCG-XSH-RR step per key word.
ChaChaKey expected_key(uint64_t s) {
  ChaChaKey key;
  for (int i = 0; i < 8; ++i) {
    s = s * 6364136223846793005ULL + 11634580027462260723ULL;
    const uint64_t mixed = ((s >> 18) ^ s) >> 27;
    const uint32_t low = static_cast<uint32_t>(mixed & 0xFFFFFFFFu);
    const unsigned rot = static_cast<unsigned>(s >> 59);
    key[i] = rot == 0 ? low : (low >> rot) | (low << (32 - rot));
  }
  return key;
}

TEST(RandomStreamTest, KeyFromSeedFollowsThePcgSteps) {
  for (uint64_t seed : {0ULL, 1ULL, 42ULL, 43ULL, 1'000'042ULL, ~0ULL}) {
    EXPECT_EQ(key_from_seed(seed), expected_key(seed)) << seed;
  }
  EXPECT_NE(key_from_seed(42), key_from_seed(43));
}

// Words come out in keystream order from counter 0, and 64-bit draws pair consecutive words
// (low first) straight across block boundaries.
TEST(RandomStreamTest, DrawsReadTheTwelveRoundKeystreamInOrder) {
  const ChaChaKey key = key_from_seed(42);
  std::vector<uint32_t> words;
  for (uint64_t counter = 0; counter < 3; ++counter) {
    const ChaChaBlock block = chacha_block(key, counter, 0, 12);
    words.insert(words.end(), block.begin(), block.end());
  }
  RandomStream by_word(42);
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(by_word.next_u32(), words[i]) << i;

  // One odd word first, so that every 64-bit draw after it straddles word pairs differently
  // from the block layout, and one of them straddles the block boundary at word 16.
  RandomStream mixed(42);
  EXPECT_EQ(mixed.next_u32(), words[0]);
  for (size_t i = 1; i + 1 < words.size(); i += 2) {
    ASSERT_EQ(mixed.next_u64(), words[i] | (uint64_t{words[i + 1]} << 32)) << i;
  }
}

}  // namespace
}  // namespace vesk
