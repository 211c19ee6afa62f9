/*
 * Checks MetadataIndex::to_bytes and from_bytes on whole indexes and on hand-built streams from
 * the test Bytes builder. A stream is a u32 field count followed by one record per field: a name,
 * a kind byte and a body. Kind 0 holds keyword terms with bitmaps, 1 a true and a false bitmap,
 * and 2 numeric entries with bitmaps. The tests require the empty index to be four zero bytes and
 * a round trip to keep every field, empty ones and -0.0 included. They also require every
 * truncation and oversized count to fail with exact messages, later records of a repeated name to
 * win, and random byte flips to never crash.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../storage/byte_builder.h"
#include "test_json.h"
#include "vector/metadata/metadata_filter.h"
#include "vector/metadata/metadata_index.h"
#include "storage/portable_bitmap.h"

namespace vesk {
namespace {

using testing::Bytes;
using testing::json;

// A valid bitmap body with no members, for cases that need a well-formed bitmap before the failing
// value.
std::vector<uint8_t> empty_bitmap() {
  return Bytes{}.u32(12346).u32(0).data;
}

// Slots 0 to 299 spread over 7 city strings, 11 values of n from 0.5 to 10.5, and ok false on
// every third slot. Slot 300 adds -0.0 and non-ASCII text.
MetadataIndex sample_index() {
  MetadataIndex index;
  for (uint32_t slot = 0; slot < 300; ++slot) {
    index.index_json(slot, json(R"({"city": ")" + std::to_string(slot % 7) + R"(", "n": )" +
                                std::to_string(slot % 11) + R"(.5, "ok": )" +
                                (slot % 3 ? "true" : "false") + "}"));
  }
  index.index_json(300, json(R"({"n": -0.0, "name": "Zürich"})"));
  // Fields whose bitmaps are all empty survive the round trip.
  index.keyword_index("empty keyword");
  index.boolean_index("empty boolean");
  index.numeric_index("empty numeric");
  return index;
}

TEST(MetadataIndexBytes, EmptyIndexIsFourZeroBytes) {
  // An empty index writes only its field count, zero.
  auto bytes = MetadataIndex().to_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
  auto read = MetadataIndex::from_bytes(*bytes);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->fields().empty());
  // Every shorter prefix of those four bytes must be refused.
  for (size_t length = 0; length < 4; ++length) {
    EXPECT_FALSE(MetadataIndex::from_bytes({bytes->data(), length}));
  }
}

TEST(MetadataIndexBytes, RoundTripKeepsEveryField) {
  MetadataIndex index = sample_index();
  auto bytes = index.to_bytes();
  ASSERT_TRUE(bytes);
  auto read = MetadataIndex::from_bytes(*bytes);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, index);
  // The kind survives for a field that never held a record.
  EXPECT_EQ(read->get("empty boolean")->kind(), FieldIndex::Kind::Boolean);
  // The -0.0 key keeps its bit pattern.
  EXPECT_TRUE(std::signbit(read->get("n")->numeric()->entries().begin()->first));
  // n < 1.0 holds where slot % 11 == 0, giving n = 0.5. Those slots are 0, 11, ..., 297, which is
  // 28 of them, and slot 300's -0.0 makes 29.
  auto answer = MetadataFilter(MetadataFilter::Lt{"n", 1.0}).evaluate_bitmap(*read);
  EXPECT_EQ(answer->cardinality(), 29u);  // 28 records at 0.5 and one at -0.0
}

TEST(MetadataIndexBytes, EveryTruncationFailsCleanly) {
  auto bytes = sample_index().to_bytes();
  ASSERT_TRUE(bytes);
  // Every strict prefix fails, so from_bytes never accepts a partly read stream.
  for (size_t length = 0; length < bytes->size(); ++length) {
    auto read = MetadataIndex::from_bytes({bytes->data(), length});
    ASSERT_FALSE(read) << length;
  }
  // With six bytes, the four-byte field count is read and two bytes remain for the first name's
  // four-byte length.
  auto cut = MetadataIndex::from_bytes({bytes->data(), 6});
  EXPECT_EQ(cut.error().message(), "Unexpected end of data reading field name length: 4 bytes needed, 2 left");
}

TEST(MetadataIndexBytes, RefusesCountsAboveTheirLimits) {
  // Header of a one-field stream (count 1, name "f", the given kind). Each case appends one
  // oversized count or bad value.
  auto field = [](uint8_t kind) { return Bytes{}.u32(1).text("f").u8(kind); };
  // No body follows the counts, yet each case fails on its limit, so limits are checked before the
  // counted data is read. The limits are 10000 fields, 65536-byte names and terms, 100000000 terms
  // or entries, and 16777216-byte bitmaps. Kinds 3 and 255 are unknown, names and terms must be
  // valid UTF-8, and bitmap bodies must be valid Roaring data.
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes{}.u32(10'001), "field count too large: 10001 > 10000"},
      {Bytes{}.u32(1).u32(65'537), "field name length too large: 65537 > 65536"},
      {field(0).u32(100'000'001), "term count too large: 100000001 > 100000000"},
      {field(0).u32(1).u32(65'537), "term length too large: 65537 > 65536"},
      {field(0).u32(1).text("t").u32(16'777'217), "bitmap length too large: 16777217 > 16777216"},
      {field(2).u32(100'000'001), "entries count too large: 100000001 > 100000000"},
      {field(2).u32(1).u32(0).u32(0).u32(16'777'217), "bitmap length too large: 16777217 > 16777216"},
      {field(1).u32(16'777'217), "true bitmap too large: 16777217 > 16777216"},
      {field(1).bitmap(empty_bitmap()).u32(16'777'217), "false bitmap too large: 16777217 > 16777216"},
      {field(3), "Unknown field index type: 3"},
      {field(255), "Unknown field index type: 255"},
      {Bytes{}.u32(1).text("\xC3\x28").u8(0).u32(0), "field name is not valid UTF-8"},
      {field(0).u32(1).text("\xED\xA0\x80"), "term is not valid UTF-8"},
      {field(1).bitmap({1, 2, 3, 4}), "Invalid Roaring bitmap: unknown cookie"},
  };
  for (const auto& [bytes, message] : cases) {
    auto read = MetadataIndex::from_bytes(bytes.data);
    ASSERT_FALSE(read) << message;
    EXPECT_EQ(read.error().message(), message);
  }
}

TEST(MetadataIndexBytes, LaterRecordsReplaceEarlierOnes) {
  // Two serialized bitmaps: one holding slot 1, the other slot 2.
  Roaring one;
  one.add(1);
  Roaring two;
  two.add(2);
  ByteWriter first, second;
  ASSERT_TRUE(write_bitmap(first, one, "bitmap length"));
  ASSERT_TRUE(write_bitmap(second, two, "bitmap length"));
  // Three records follow. "f" is numeric with one entry. "k" is keyword with term "t" twice, first
  // holding slot 2 and then empty. "f" appears again as an empty keyword field. Later records
  // replace earlier ones, so f ends up keyword and t ends up empty.
  Bytes bytes;
  bytes.u32(3)
      .text("f").u8(2).u32(1).u32(0).u32(0).raw(first.take())
      .text("k").u8(0).u32(2).text("t").raw(second.take()).text("t").bitmap(empty_bitmap())
      .text("f").u8(0).u32(0)
      .raw({0xDE, 0xAD});  // trailing bytes are ignored
  auto read = MetadataIndex::from_bytes(bytes.data);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->get("f")->kind(), FieldIndex::Kind::Keyword);
  EXPECT_TRUE(read->get("k")->keyword()->get("t")->isEmpty());
}

// Random corruption must yield an error or a usable index, never a crash.
TEST(MetadataIndexBytes, CorruptedBytesNeverCrash) {
  // Seed 7 makes the corruption reproducible. Each trial XORs one to four random bytes with a
  // value from 1 to 255, so each chosen byte changes.
  auto bytes = sample_index().to_bytes();
  ASSERT_TRUE(bytes);
  std::mt19937 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<uint8_t> corrupted = *bytes;
    for (int flips = 1 + trial % 4; flips > 0; --flips) {
      corrupted[rng() % corrupted.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    auto read = MetadataIndex::from_bytes(corrupted);
    // An index that decodes must still answer a filter, take an insert and a removal, and
    // serialize again.
    if (!read) continue;
    auto all = MetadataFilter(MetadataFilter::Gte{"n", -1e308}).evaluate_bitmap(*read);
    read->index_json(5, json(R"({"n": 3.5, "city": "x", "ok": true})"));
    read->remove(5);
    ASSERT_TRUE(read->to_bytes());
    (void)all;
  }
}

}  // namespace
}  // namespace vesk
