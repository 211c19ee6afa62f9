// Token storage: appends, limits, lookups, the persisted byte form and compaction.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "token_data.h"
#include "vector/muvera/multi_vec_storage.h"

namespace vesk {
namespace {

using testing::random_tokens;

// Copies each span's floats into an owned vector, so stored tokens can be compared by value with
// the nested vectors they were made from.
std::vector<std::vector<float>> as_vectors(const TokenSpans& spans) {
  std::vector<std::vector<float>> out;
  for (const TokenSpan s : spans) out.emplace_back(s.begin(), s.end());
  return out;
}

// A storage of three documents of 2, 0 and 3 tokens of dimension 4.
struct ThreeDocuments {
  // The middle document is empty, so slot 1 holds no tokens and slot 2's tokens start right after
  // slot 0's two, at token index 2.
  std::vector<std::vector<std::vector<float>>> docs = {
      random_tokens(2, 4, 1), {}, random_tokens(3, 4, 2)};
  MultiVecStorage storage{4};

  // Documents go in one by one in list order, and each add is expected to succeed, so slot numbers
  // equal positions in docs.
  ThreeDocuments() {
    for (const auto& doc : docs) EXPECT_TRUE(storage.add(token_spans(doc)));
  }
};

TEST(MultiVecStorageTest, AddReturnsConsecutiveSlotsAndGetTokensReadsThemBack) {
  const ThreeDocuments f;
  ASSERT_EQ(f.storage.len(), 3u);
  // 5 is 2 + 0 + 3: the empty document adds no tokens.
  EXPECT_EQ(f.storage.token_count(), 5u);
  for (uint32_t slot = 0; slot < 3; ++slot) {
    const auto tokens = f.storage.get_tokens(slot);
    ASSERT_TRUE(tokens) << slot;
    EXPECT_EQ(as_vectors(*tokens), f.docs[slot]) << slot;
  }
  // Slot 3 is one past the last slot, and the largest uint32 is far past it; both lookups must
  // fail rather than read outside the storage.
  EXPECT_FALSE(f.storage.get_tokens(3));
  EXPECT_FALSE(f.storage.get_tokens(std::numeric_limits<uint32_t>::max()));
  // Slot 2 starts after the 2 + 0 tokens of slots 0 and 1, and counts its own 3.
  EXPECT_EQ(f.storage.offsets()[2].start, 2u);
  EXPECT_EQ(f.storage.offsets()[2].count, 3u);
}

TEST(MultiVecStorageTest, RefusedDocumentsLeaveTheStorageUnchanged) {
  MultiVecStorage storage(2);
  // 65,536 tokens is one more than a 16-bit count holds, so add refuses it; check_capacity draws
  // the same line between 65,536 and 65,535.
  const std::vector<std::vector<float>> too_many(65'536, std::vector<float>{1.0f, 2.0f});
  const auto overflow = storage.add(token_spans(too_many));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "Token count overflow (>65K tokens per doc)");
  EXPECT_FALSE(storage.check_capacity(65'536));
  EXPECT_TRUE(storage.check_capacity(65'535));

  // The second token has one float against a dimension of 2, and the error names it as token 1.
  // Neither refused add may leave slots or tokens behind, as the zero counts after it show.
  const std::vector<std::vector<float>> ragged = {{1, 2}, {3}};
  const auto wrong = storage.add(token_spans(ragged));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Token 1 has dimension 1 but expected 2");
  EXPECT_EQ(storage.len(), 0u);
  EXPECT_EQ(storage.token_count(), 0u);

  const std::vector<std::vector<float>> most(65'535, std::vector<float>{1.0f, 2.0f});
  // Exactly 65,535 tokens is accepted, and as the first stored document it gets slot 0, the value
  // add returns.
  EXPECT_EQ(storage.add(token_spans(most)), 0u);
  EXPECT_EQ(storage.get_tokens(0)->size(), 65'535u);
}

TEST(MultiVecStorageTest, BytesRoundTrip) {
  const ThreeDocuments f;
  const std::vector<uint8_t> vector_bytes = f.storage.vectors_to_bytes();
  const std::vector<uint8_t> offset_bytes = f.storage.offsets_to_bytes();
  // 80 bytes: 5 tokens of 4 floats of 4 bytes each, with no header.
  ASSERT_EQ(vector_bytes.size(), 5u * 4 * 4);
  // Entry 2: start 2, count 3, little-endian.
  ASSERT_EQ(offset_bytes.size(), 18u);
  EXPECT_EQ(std::vector<uint8_t>(offset_bytes.begin() + 12, offset_bytes.end()),
            (std::vector<uint8_t>{2, 0, 0, 0, 3, 0}));
  const float first = f.docs[0][0][0];
  EXPECT_EQ(std::memcmp(vector_bytes.data(), &first, 4), 0);

  // Rebuilding from both byte arrays and writing them out again must reproduce the same bytes.
  const auto loaded = MultiVecStorage::from_bytes(vector_bytes, offset_bytes, 4);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->len(), 3u);
  for (uint32_t slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(as_vectors(*loaded->get_tokens(slot)), f.docs[slot]);
  }
  EXPECT_EQ(loaded->vectors_to_bytes(), vector_bytes);
  EXPECT_EQ(loaded->offsets_to_bytes(), offset_bytes);

  // Empty inputs load as an empty storage that still keeps the dimension it was given.
  const auto empty = MultiVecStorage::from_bytes({}, {}, 7);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_EQ(empty->dimension(), 7u);
}

// Encodes one offset entry the way offsets_to_bytes lays it out: the start as 4 little-endian
// bytes, then the count as 2.
std::vector<uint8_t> entry(uint32_t start, uint16_t count) {
  return {uint8_t(start), uint8_t(start >> 8), uint8_t(start >> 16), uint8_t(start >> 24),
          uint8_t(count), uint8_t(count >> 8)};
}

TEST(MultiVecStorageTest, DamagedBytesAreRefused) {
  // 48 bytes are 12 floats, which at dimension 3 are the 4 tokens the entry cases measure against.
  const std::vector<uint8_t> twelve_floats(48, 0);
  // The first two cases show vector alignment is checked before offset alignment. Dimension 0
  // fails the divisibility check with 12 floats, but with no floats it passes and the entry check
  // rejects instead. The largest start and count are refused as well.
  const struct {
    std::vector<uint8_t> vectors;
    std::vector<uint8_t> offsets;
    size_t dim;
    std::string message;
  } cases[] = {
      {std::vector<uint8_t>(10, 0), {}, 2, "Vector bytes not aligned to f32"},
      {std::vector<uint8_t>(10, 0), std::vector<uint8_t>(5), 2, "Vector bytes not aligned to f32"},
      {twelve_floats, std::vector<uint8_t>(7), 3, "Offset bytes not aligned to (u32, u16)"},
      {std::vector<uint8_t>(8, 0), {}, 3, "Vector count 2 not divisible by dimension 3"},
      {twelve_floats, {}, 0, "Vector count 12 not divisible by dimension 0"},
      {twelve_floats, entry(3, 2), 3,
       "Multi-vector entry 0 (start 3, 2 tokens) lies beyond the 4 stored tokens"},
      {twelve_floats, entry(0xFFFFFFFF, 0xFFFF), 3,
       "Multi-vector entry 0 (start 4294967295, 65535 tokens) lies beyond the 4 stored tokens"},
      {{}, entry(0, 1), 3, "Multi-vector entry 0 (start 0, 1 tokens) lies beyond the 0 stored tokens"},
      {{}, entry(0, 1), 0, "Multi-vector entry 0 (start 0, 1 tokens) lies beyond the 0 stored tokens"},
  };
  for (const auto& c : cases) {
    const auto result = MultiVecStorage::from_bytes(c.vectors, c.offsets, c.dim);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Entries ending exactly at the last token, and empty entries, are fine.
  std::vector<uint8_t> offsets = entry(0, 4);
  // entry(0, 4) ends exactly at the 4th token, and entry(4, 0) starts at the end with no tokens;
  // both are within bounds.
  const std::vector<uint8_t> empty_entry = entry(4, 0);
  offsets.insert(offsets.end(), empty_entry.begin(), empty_entry.end());
  const auto fine = MultiVecStorage::from_bytes(twelve_floats, offsets, 3);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->get_tokens(0)->size(), 4u);
  EXPECT_TRUE(fine->get_tokens(1)->empty());
}

TEST(MultiVecStorageTest, CompactKeepsMappedDocumentsInNewSlotOrder) {
  ThreeDocuments f;
  const auto fourth = random_tokens(1, 4, 3);
  ASSERT_EQ(f.storage.add(token_spans(fourth)), 3u);
  constexpr uint32_t kDead = std::numeric_limits<uint32_t>::max();
  // Old slot 0 dies, 2 -> 1, 3 -> 0, 1 -> 2; a map shorter than the storage drops the rest.
  const std::vector<uint32_t> mapping = {kDead, 2, 1, 0};
  // Each position in mapping is an old slot, its value the new slot or kDead. New slot 0 gets the
  // fourth document, 1 the old slot 2 and 2 the empty old slot 1.
  f.storage.compact(mapping);
  ASSERT_EQ(f.storage.len(), 3u);
  EXPECT_EQ(as_vectors(*f.storage.get_tokens(0)), fourth);
  EXPECT_EQ(as_vectors(*f.storage.get_tokens(1)), f.docs[2]);
  EXPECT_TRUE(f.storage.get_tokens(2)->empty());
  // 4 is 1 + 3 + 0: old slot 0's two tokens are gone.
  EXPECT_EQ(f.storage.token_count(), 4u);
  // Tokens are repacked in new slot order, so new slot 1 starts after the single token of new slot
  // 0.
  EXPECT_EQ(f.storage.offsets()[1].start, 1u);

  // A one-entry map keeps only old slot 0 and drops slots 1 and 2, even though they are not marked
  // kDead.
  f.storage.compact(std::vector<uint32_t>{0});
  EXPECT_EQ(f.storage.len(), 1u);
  EXPECT_EQ(f.storage.token_count(), 1u);
  EXPECT_EQ(as_vectors(*f.storage.get_tokens(0)), fourth);
}

}  // namespace
}  // namespace vesk
