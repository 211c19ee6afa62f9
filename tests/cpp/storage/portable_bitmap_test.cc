/*
 * Checks parse_portable_bitmap on the portable Roaring serialization. It covers round trips of
 * bitmaps written by write_bitmap, hand-built blobs that each break one invariant and must fail
 * with an exact message, and every truncation of a mixed bitmap.
 */
#include "storage/portable_bitmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_builder.h"

namespace vesk {
namespace {

using testing::Bytes;

std::vector<uint8_t> serialize(const Roaring& bitmap) {
  ByteWriter writer;
  EXPECT_TRUE(write_bitmap(writer, bitmap, "bitmap length"));
  std::vector<uint8_t> bytes = writer.take();
  // write_bitmap's output begins with a four-byte length prefix, and the parser is given only what
  // follows it.
  return {bytes.begin() + 4, bytes.end()};  // without the length prefix
}

TEST(PortableBitmap, RoundTripsEveryContainerKind) {
  Roaring runs;
  runs.addRange(10, 70'000);
  // runOptimize turns the contiguous range, which spans two chunks, into run containers.
  runs.runOptimize();
  Roaring dense;
  // 10,000 even values in one chunk, more than an array container holds, so this one is a bitset.
  for (uint32_t v = 0; v < 20'000; v += 2) dense.add(v);
  Roaring sparse;
  // Values in separate chunks, up to 4,000,000,000, give several small array containers.
  for (uint32_t v : {1u, 5u, 70'000u, 4'000'000'000u}) sparse.add(v);
  for (const Roaring& bitmap : {runs, dense, sparse, Roaring()}) {
    auto parsed = parse_portable_bitmap(serialize(bitmap));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, bitmap);
  }
}

// One container of each broken kind. The library's own reader accepts all of these; a run
// reaching past its chunk would later write outside a bitset container.
TEST(PortableBitmap, RefusesBrokenInvariants) {
  auto with_runs = [](uint16_t cardinality_minus_one, uint16_t start, uint16_t length_minus_one) {
    // One container in the run-capable format: the cookie, a flag byte marking container 0 as
    // runs, key 0, cardinality minus one, then a run count of 1 and the run's start and length
    // minus one.
    return Bytes{}.u32(12347).u8(1).u16(0).u16(cardinality_minus_one).u16(1).u16(start).u16(length_minus_one).data;
  };
  auto arrays = [](std::vector<std::pair<uint16_t, std::vector<uint16_t>>> containers) {
    Bytes b;
    b.u32(12346).u32(static_cast<uint32_t>(containers.size()));
    // All headers come first, each key with its cardinality minus one, so every container needs at
    // least one value.
    for (auto& [key, values] : containers) b.u16(key).u16(static_cast<uint16_t>(values.size() - 1));
    for (size_t i = 0; i < containers.size(); ++i) b.u32(0);  // offsets, unread
    for (auto& [key, values] : containers) {
      for (uint16_t v : values) b.u16(v);
    }
    return b.data;
  };
  // One container declared with 5000 values; above 4096 the 8192 bytes that follow are read as a
  // bitset, and its set bits count 65,536, not 5000.
  std::vector<uint8_t> bitset = Bytes{}.u32(12346).u32(1).u16(0).u16(4999).u32(0).data;
  bitset.resize(bitset.size() + 8192, 0xFF);

  // The first run ends at 65,999, past its chunk; the all-zero run is the single value 0 and
  // valid; cardinality 6 against a one-value run mismatches; a run count of 0 is empty; runs 10 to
  // 11 and 11 overlap; keys 5 then 3, or 5 twice, are unsorted, as are array values 5, 3 or 5, 5;
  // 65,537 containers exceed the 65,536 possible keys.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {with_runs(999, 65'000, 999), "Invalid Roaring bitmap: run past the end of its chunk"},
      {with_runs(0, 0, 0), ""},
      {with_runs(5, 0, 0), "Invalid Roaring bitmap: run container cardinality mismatch"},
      {Bytes{}.u32(12347).u8(1).u16(0).u16(0).u16(0).data, "Invalid Roaring bitmap: empty run container"},
      {Bytes{}.u32(12347).u8(1).u16(0).u16(3).u16(2).u16(10).u16(1).u16(11).u16(0).data,
       "Invalid Roaring bitmap: runs overlap or are unsorted"},
      {arrays({{5, {1}}, {3, {1}}}), "Invalid Roaring bitmap: container keys unsorted"},
      {arrays({{5, {1}}, {5, {2}}}), "Invalid Roaring bitmap: container keys unsorted"},
      {arrays({{0, {5, 3}}}), "Invalid Roaring bitmap: array container unsorted"},
      {arrays({{0, {5, 5}}}), "Invalid Roaring bitmap: array container unsorted"},
      {arrays({{0, {1, 2, 3}}}), ""},
      {bitset, "Invalid Roaring bitmap: bitset container cardinality mismatch"},
      {Bytes{}.u32(12346).u32(65'537).data, "Invalid Roaring bitmap: too many containers"},
      {Bytes{}.u32(99).data, "Invalid Roaring bitmap: unknown cookie"},
  };
  for (const auto& [bytes, message] : cases) {
    auto parsed = parse_portable_bitmap(bytes);
    // An empty expected message marks a blob that must parse.
    if (message.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed) << message;
      EXPECT_EQ(parsed.error().message(), message);
    }
  }
}

TEST(PortableBitmap, TruncationsFailAtEveryLength) {
  Roaring bitmap;
  bitmap.addRange(0, 100);
  bitmap.add(100'000);
  // 6,667 values inside one chunk, next to a 100-value run and a lone value in another chunk, so
  // the blob mixes run, array and bitset containers.
  for (uint32_t v = 200'000; v < 220'000; v += 3) bitmap.add(v);
  bitmap.runOptimize();
  std::vector<uint8_t> bytes = serialize(bitmap);
  for (size_t length = 0; length < bytes.size(); ++length) {
    // Each strict prefix must fail, from the empty input up to one byte short.
    EXPECT_FALSE(parse_portable_bitmap({bytes.data(), length})) << length;
  }
}

}  // namespace
}  // namespace vesk
