// The byte form of the edge store: round trip, the exact layout, metadata that does not read back,
// duplicates in a blob, and a table of damaged blobs that must fail with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "edge_fixtures.h"

namespace vesk {
namespace {

using testing::edge;
using testing::names;
using Bytes = std::vector<uint8_t>;

// Writes the length as a single byte, then the raw bytes. The layout test compares the result
// against to_bytes, so for the short texts used here this one byte has to match the store's own
// length prefix.
void put_text(Bytes& out, std::string_view text) {
  out.push_back(static_cast<uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Copies the float's four bytes in the machine's own order, as memcpy gives them. The layout test
// only passes if to_bytes writes the weight in the same order.
void put_weight(Bytes& out, float weight) {
  uint8_t raw[4];
  std::memcpy(raw, &weight, 4);
  out.insert(out.end(), raw, raw + 4);
}

// One edge as the byte form writes it (short texts only).
Bytes edge_bytes(std::string_view from, std::string_view to, std::string_view type, float weight,
                 std::optional<std::string_view> metadata) {
  // The order is from, to, type, the 4-byte weight, then an option tag of 1 or 0, with the JSON
  // text after the tag only when it is 1. For edge_bytes("a","b","r",1,"{}") this gives
  // 2+2+2+4+1+3 = 14 bytes.
  Bytes out;
  for (std::string_view text : {from, to, type}) put_text(out, text);
  put_weight(out, weight);
  out.push_back(metadata ? 1 : 0);
  if (metadata) put_text(out, *metadata);
  return out;
}

// The count byte is given by the caller rather than taken from edges.size(). This lets the tests
// write blobs whose count disagrees with the edges that follow.
Bytes blob(uint8_t count, std::initializer_list<Bytes> edges) {
  Bytes out{count};
  for (const Bytes& e : edges) out.insert(out.end(), e.begin(), e.end());
  return out;
}

TEST(EdgeStoreBytesTest, RoundTripKeepsEdgesWeightsMetadataAndListOrder) {
  EdgeStore store;
  const JsonValue meta = JsonValue::object(
      {{"since", JsonValue::integer(2020)}, {"tags", JsonValue::array({JsonValue::string("x")})}});
  store.add_edges({edge("a", "d", "r", 0.5f), edge("a", "b", "r", 2.0f, meta), edge("a", "c", "s"),
                   edge("b", "a", "r", -1.0f), edge("\xc3\xa9", "a", "r", 1.0f, JsonValue())});
  // a's list was d, b, c. Removing d moves the last record, c, into its place.
  ASSERT_TRUE(store.remove_edge("a", "d", "r"));  // reorders a's list: c, b
  const auto bytes = store.to_bytes();
  ASSERT_TRUE(bytes);
  const auto loaded = EdgeStore::from_bytes(*bytes);
  ASSERT_TRUE(loaded);
  // Five edges were added and one removed, so the loaded store must hold four.
  EXPECT_EQ(loaded->edge_count(), 4u);
  // The loaded list is compared with the store's list, which is c then b after the swap. The blob
  // must therefore keep each list's current order, not the order in which edges were added.
  EXPECT_EQ(loaded->get_outgoing("a", std::nullopt), store.get_outgoing("a", std::nullopt));
  EXPECT_EQ(loaded->get_edge("a", "b", "r")->metadata, meta);
  EXPECT_EQ(loaded->get_edge("b", "a", "r")->weight, -1.0f);
  // A null metadata value is written as "null" and reads back as none.
  EXPECT_EQ(loaded->get_edge("\xc3\xa9", "a", "r")->metadata, std::nullopt);
  EXPECT_TRUE(loaded->node_ids().size() == 4u);  // d's emptied list is not stored
  // An empty store must also round trip and give a store with no edges.
  auto empty = EdgeStore::from_bytes(*EdgeStore().to_bytes());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->edge_count(), 0u);
}

TEST(EdgeStoreBytesTest, LayoutIsCountThenTextsWeightAndOptionalJson) {
  EdgeStore store;
  store.add_edge(edge("a", "b", "t", 1.5f, JsonValue::integer(3)));
  // Integer metadata 3 is expected as the one-character JSON text "3" after tag 1.
  EXPECT_EQ(*store.to_bytes(), blob(1, {edge_bytes("a", "b", "t", 1.5f, "3")}));
}

TEST(EdgeStoreBytesTest, StoredMetadataThatIsNotOneJsonDocumentIsDropped) {
  struct Case {
    const char* text;
    bool kept;
  };
  // Metadata is dropped when it is null, unbalanced, two values, or empty text. It is kept when it
  // is one value with surrounding whitespace, and a bare JSON string also counts as one value.
  for (const Case& c : {Case{"null", false}, Case{"{", false}, Case{"1 2", false},
                        Case{"", false}, Case{" {\"k\":1} \n", true}, Case{"\"s\"", true}}) {
    const auto loaded = EdgeStore::from_bytes(blob(1, {edge_bytes("a", "b", "r", 1, c.text)}));
    // In every case the blob still loads; only the metadata is affected, and no error is raised.
    ASSERT_TRUE(loaded) << c.text;
    EXPECT_EQ(loaded->get_edge("a", "b", "r")->metadata.has_value(), c.kept) << c.text;
  }
}

// The blob holds a>b twice, first with weight 1 and metadata "1", later with weight 9 and no
// metadata.
TEST(EdgeStoreBytesTest, DuplicateTriplesCollapseKeepingFirstPositionAndLastValues) {
  const auto loaded = EdgeStore::from_bytes(
      blob(3, {edge_bytes("a", "b", "r", 1, "1"), edge_bytes("a", "c", "r", 1, std::nullopt),
               edge_bytes("a", "b", "r", 9, std::nullopt)}));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->edge_count(), 2u);
  // a>b keeps the position of its first record, ahead of a>c.
  EXPECT_EQ(names(loaded->get_outgoing("a", std::nullopt)),
            (std::vector<std::string>{"a>b:r", "a>c:r"}));
  // The later record's values win outright: the weight becomes 9 and the metadata becomes none
  // rather than keeping "1".
  EXPECT_EQ(*loaded->get_edge("a", "b", "r"), edge("a", "b", "r", 9));
}

TEST(EdgeStoreBytesTest, DamagedBlobsFailWithAMessage) {
  // Offsets in this 15-byte blob: count at 0; "a" at 1–2; "b" at 3–4; "r" at 5–6; weight at 7–10;
  // tag at 11; JSON length at 12; "{}" at 13–14.
  const Bytes good = blob(1, {edge_bytes("a", "b", "r", 1, "{}")});
  // Returns a copy of good with the single byte at `at` replaced by `value`.
  auto with = [&](size_t at, uint8_t value) {
    Bytes out = good;
    out[at] = value;
    return out;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Each cut length or offset below falls inside the field it names, using the offsets above. For
  // example, a cut of 9 bytes keeps only two of the weight's four bytes, and offset 2 is the
  // character of "a".
  const Case cases[] = {
      {"empty", {}, "unexpected end of input"},
      {"count beyond the bytes", with(0, 100), "count 100 exceeds"},
      {"count one too many", with(0, 2), "unexpected end of input"},
      {"cut inside a text", Bytes(good.begin(), good.begin() + 2), "unexpected end of input"},
      {"cut inside the weight", Bytes(good.begin(), good.begin() + 9), "unexpected end of input"},
      {"cut before the tag", Bytes(good.begin(), good.begin() + 11), "unexpected end of input"},
      {"cut inside the json", Bytes(good.begin(), good.end() - 1), "unexpected end of input"},
      {"invalid utf-8", with(2, 0xff), "invalid UTF-8"},
      {"bad option tag", with(11, 7), "invalid option tag 7"},
      {"overlong varint", Bytes(11, 0xff), "varint exceeds"},
      {"trailing bytes", [&] { Bytes b = good; b.push_back(0); return b; }(), "trailing bytes"},
  };
  for (const Case& c : cases) {
    const auto loaded = EdgeStore::from_bytes(c.bytes);
    ASSERT_FALSE(loaded) << c.name;
    // Only a substring is matched, so the message may carry extra context around the expected
    // words.
    EXPECT_NE(loaded.error().message().find(c.message), std::string::npos)
        << c.name << ": " << loaded.error().message();
  }
}

// Every strict prefix must be refused; the loop stops before the full length.
TEST(EdgeStoreBytesTest, EveryTruncationAndByteFlipOfABlobIsHandled) {
  EdgeStore store;
  store.add_edges({edge("a", "b", "r", 1, JsonValue::integer(1)), edge("b", "c", "s")});
  const Bytes good = *store.to_bytes();
  for (size_t length = 0; length < good.size(); ++length) {
    // span::first views the leading bytes of good without copying them.
    EXPECT_FALSE(EdgeStore::from_bytes(std::span(good).first(length))) << length;
  }
  for (size_t at = 0; at < good.size(); ++at) {
    // The three masks flip the lowest bit, the highest bit, and every bit of each byte in turn.
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes damaged = good;
      damaged[at] ^= flip;
      (void)EdgeStore::from_bytes(damaged);  // an error or some store, never a crash
    }
  }
}

}  // namespace
}  // namespace vesk
