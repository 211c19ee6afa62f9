/*
 * Round-trips a SparseIndex through to_bytes and from_bytes and checks the decoder against damaged
 * input. One test compares a randomly filled index with its decoded copy field by field and by
 * search results. One feeds hand-built blobs and expects each refusal to start with a fixed
 * message. One cuts or flips every byte of a small blob, requiring failure on every cut and either
 * failure or a searchable index on every flip.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "vector/sparse/sparse_index.h"
#include "storage/binary_encoding.h"

namespace vesk {
namespace {

SparseVector sv(std::vector<std::pair<uint32_t, float>> pairs) {
  // The result is dereferenced without a check, so only pairs that from_pairs accepts may be
  // passed.
  return *SparseVector::from_pairs(std::move(pairs));
}

// A blob with one posting list and one stored vector, written field by field.
std::vector<uint8_t> blob_with_vector(uint32_t slot, std::vector<uint32_t> indices,
                                      std::vector<float> values) {
  // Fields go in this order: count 1, the list's dimension (the first index, or 0 when there are
  // none), entry count 1, the entry's slot and weight 1.0, then count 1 with the slot, the
  // length-prefixed index list and the length-prefixed value list, and a final varint 1. Only the
  // vector part varies between cases.
  BinaryWriter out;
  out.put_varint(1);
  out.put_varint(indices.empty() ? 0 : indices[0]);
  out.put_varint(1);
  out.put_varint(slot);
  out.put_f32(1.0f);
  out.put_varint(1);
  out.put_varint(slot);
  out.put_varint(indices.size());
  for (uint32_t i : indices) out.put_varint(i);
  out.put_varint(values.size());
  for (float v : values) out.put_f32(v);
  out.put_varint(1);
  return out.take();
}

TEST(SparseIndexCodecTest, RoundTripKeepsVectorsPostingsAndResults) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<uint32_t> dim(0, 5000);
  std::normal_distribution<float> weight;
  SparseIndex index;
  // Slots are multiples of 7 from 0 to 2093; random dimensions may repeat within one vector, and
  // from_pairs keeps the first of them.
  for (uint32_t slot = 0; slot < 300; ++slot) {
    std::vector<std::pair<uint32_t, float>> pairs;
    for (int i = 0; i < 30; ++i) pairs.emplace_back(dim(rng), weight(rng));
    index.insert(slot * 7, sv(std::move(pairs)));
  }
  // Slot 14 is the third inserted vector, so the decoded copy must match an index that has had a
  // removal.
  index.remove(14);
  auto bytes = index.to_bytes();
  ASSERT_TRUE(bytes);
  auto back = SparseIndex::from_bytes(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->len(), index.len());
  EXPECT_EQ(back->vectors(), index.vectors());
  ASSERT_EQ(back->postings().size(), index.postings().size());
  for (const auto& [d, list] : index.postings()) {
    const auto& other = back->postings().at(d);
    ASSERT_EQ(other.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(other[i].id, list[i].id);
      // Weights are compared as bit patterns, so the copy must reproduce each float exactly,
      // including the sign of zero.
      EXPECT_EQ(std::bit_cast<uint32_t>(other[i].weight), std::bit_cast<uint32_t>(list[i].weight));
    }
  }
  const SparseVector q = sv({{1, 1.0f}, {100, -0.5f}, {2500, 2.0f}});
  // The same query must give the same slot order, so the decoded postings must drive search
  // exactly as the originals do.
  const auto a = index.search(q, 20), b = back->search(q, 20);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].slot, b[i].slot);
  // An empty index must also encode and decode.
  EXPECT_TRUE(SparseIndex::from_bytes(*SparseIndex().to_bytes()));
}

TEST(SparseIndexCodecTest, DamagedBlobsAreRefusedWithTheirMessage) {
  BinaryWriter huge;
  huge.put_varint(1);
  huge.put_varint(3);
  huge.put_varint(uint64_t{1} << 40);  // more elements than bytes left
  BinaryWriter trailing;
  // Three zero varints decode as an empty index, so the extra byte 9 is the only fault.
  trailing.put_varint(0);
  trailing.put_varint(0);
  trailing.put_varint(0);
  trailing.put_u8(9);
  // Indices {5, 5} repeat and {6, 5} descend, and both count as unsorted; one value for two
  // indices is a length mismatch; a NaN weight is refused as non-finite.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{}, "SparseIndex deserialize: unexpected end of input"},
      {huge.take(), "SparseIndex deserialize: count"},
      {trailing.take(), "SparseIndex deserialize: 1 trailing bytes"},
      {blob_with_vector(4, {5, 5}, {1.0f, 2.0f}),
       "Corrupted SparseIndex: vector at slot 4 has unsorted indices"},
      {blob_with_vector(4, {6, 5}, {1.0f, 2.0f}),
       "Corrupted SparseIndex: vector at slot 4 has unsorted indices"},
      {blob_with_vector(2, {5, 6}, {1.0f}),
       "Corrupted SparseIndex: vector at slot 2 has mismatched lengths"},
      {blob_with_vector(2, {5, 6}, {1.0f, std::nanf("")}),
       "Corrupted SparseIndex: vector at slot 2 has non-finite weight"},
  };
  for (const auto& [bytes, message] : cases) {
    auto index = SparseIndex::from_bytes(bytes);
    ASSERT_FALSE(index) << message;
    // rfind(message, 0) == 0 checks only that the error starts with the expected text, so detail
    // after it may vary.
    EXPECT_EQ(index.error().message().rfind(message, 0), 0u) << index.error().message();
  }
}

TEST(SparseIndexCodecTest, EveryTruncationOrByteFlipIsAnErrorOrAValidIndexNeverACrash) {
  SparseIndex index;
  index.insert(1, sv({{3, 1.0f}, {300, 2.0f}}));
  // Slot 70000 and dimension 300 need multi-byte varints, so flips also land inside longer
  // encodings.
  index.insert(70000, sv({{3, -1.0f}}));
  const std::vector<uint8_t> bytes = *index.to_bytes();
  // Every strict prefix, the empty one included, must be refused.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(SparseIndex::from_bytes(std::span(bytes).first(cut)));
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    // 0x01 changes a low value bit, 0x80 toggles a varint continuation bit and 0xff inverts the
    // byte, so flips alter values, lengths and field boundaries.
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      std::vector<uint8_t> damaged = bytes;
      damaged[at] ^= flip;
      // A flip may still decode; then searching the result must not crash, which is the only check
      // made on it.
      if (auto read = SparseIndex::from_bytes(damaged)) {
        (void)read->search(sv({{3, 1.0f}, {300, 1.0f}}), 10);
      }
    }
  }
}

}  // namespace
}  // namespace vesk
