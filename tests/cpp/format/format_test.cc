/*
 * Checks the binary encodings of the file header, footer, manifest and manifest header. The header
 * must round-trip and keep fixed byte positions, with unknown quantization and metric codes read
 * as defaults and a wrong magic rejected. The footer must reject every single flipped bit, and the
 * manifest must round-trip every field, encode segment types by declaration index and fail on each
 * truncation. The manifest header must round-trip its eight bytes and verify both length and CRC
 * of the manifest it describes.
 */
#include <gtest/gtest.h>

#include "format/footer.h"
#include "format/header.h"
#include "format/manifest.h"

namespace vesk {
namespace {

// Sets every manifest field to a non-default value, so a field dropped by the encoder or decoder
// breaks the round trip.
VeskManifest full_manifest() {
  VeskManifest m;
  m.nodes = {{8192, 100, SegmentType::IndexMetadata}, {16384, 7, SegmentType::MultiVectors},
             {0, 0, SegmentType::SparseVectors}};
  m.prev_manifest = 42;
  m.max_node_id = 9;
  m.deleted.add(3);
  // 70000 lies above 65535, so the deleted bitmap holds values in two Roaring containers.
  m.deleted.add(70000);
  m.id_to_index = {{"a", 0}, {"\xC3\xA9t\xC3\xA9", 9}};
  m.index_to_id = {{0, "a"}, {9, "\xC3\xA9t\xC3\xA9"}};
  m.metadata = {{9, {'{', '}'}}};
  m.metadata_index = Bytes{1, 2, 3};
  // UINT64_MAX checks that config values survive at the full 64-bit range.
  m.config = {{"count", 2}, {"dimensions", 128}, {"muvera_seed", UINT64_MAX}};
  m.sparse_index_bytes = Bytes{};
  m.edge_store_bytes = Bytes{9};
  return m;
}

TEST(Header, RoundTripsAndKeepsItsLayout) {
  VeskHeader header;
  header.dimensions = 384;
  // 2^40 does not fit in 32 bits, so the round trip proves count is stored wide.
  header.count = 1ull << 40;
  header.quantization = QuantizationCode::Sq8;
  header.metric = Metric::InnerProduct;
  header.hnsw_m = 32;
  header.entry_point = 77;
  const auto bytes = encode_header(header);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VESK");
  EXPECT_EQ(bytes[4], 1);   // version_major
  EXPECT_EQ(bytes[20], 1);  // quantization
  EXPECT_EQ(bytes[21], 2);  // metric
  EXPECT_EQ(bytes[24], 32);
  EXPECT_EQ(*decode_header(bytes), header);
}

TEST(Header, UnknownCodesReadAsDefaultsAndBadMagicFails) {
  auto bytes = encode_header(VeskHeader{});
  // 9 and 7 are not valid codes; decoding still succeeds and falls back to F32 and L2.
  bytes[20] = 9;
  bytes[21] = 7;
  const VeskHeader header = *decode_header(bytes);
  EXPECT_EQ(header.quantization, QuantizationCode::F32);
  EXPECT_EQ(header.metric, Metric::L2);
  bytes[0] = 'X';
  EXPECT_EQ(decode_header(bytes).error().message(), "Invalid magic bytes");
}

TEST(Footer, RoundTripsAndRejectsAnyFlippedBit) {
  const VeskFooter footer{8192, 9000};
  const auto bytes = encode_footer(footer);
  EXPECT_EQ(decode_footer(bytes), footer);
  // Each of the kFooterSize * 8 bits is flipped alone, and every such footer must be rejected.
  for (size_t bit = 0; bit < kFooterSize * 8; ++bit) {
    auto flipped = bytes;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(decode_footer(flipped).has_value()) << "bit " << bit;
  }
}

TEST(Manifest, EveryFieldRoundTrips) {
  const VeskManifest m = full_manifest();
  EXPECT_EQ(*decode_manifest(encode_manifest(m)), m);
  EXPECT_EQ(*decode_manifest(encode_manifest(VeskManifest{})), VeskManifest{});
}

TEST(Manifest, SegmentTypeIsItsDeclarationIndex) {
  VeskManifest m;
  m.nodes = {{1, 2, SegmentType::Vectors}};
  Bytes bytes = encode_manifest(m);
  // count 1, offset 1, length 2, variant 0
  EXPECT_EQ((Bytes(bytes.begin(), bytes.begin() + 4)), (Bytes{1, 1, 2, 0}));
  // Variant index 8 is past the last segment type, and the error must name it.
  bytes[3] = 8;
  EXPECT_NE(decode_manifest(bytes).error().message().find("unknown variant index 8"),
            std::string::npos);
}

TEST(Manifest, EveryTruncationFailsCleanly) {
  const Bytes bytes = encode_manifest(full_manifest());
  // Every strict prefix of a valid manifest, including the empty one, must decode to an error.
  for (size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_FALSE(decode_manifest(std::span(bytes).first(length)).has_value()) << length;
  }
}

TEST(ManifestHeader, VerifiesLengthAndCrc) {
  const Bytes bytes = encode_manifest(full_manifest());
  const ManifestHeader header = ManifestHeader::describe(bytes);
  EXPECT_EQ(ManifestHeader::decode(std::span<const uint8_t, 8>(header.encode())), header);
  EXPECT_TRUE(header.verifies(bytes));
  // A manifest one byte short, or with one bit flipped, must fail verification.
  EXPECT_FALSE(header.verifies(std::span(bytes).first(bytes.size() - 1)));
  Bytes flipped = bytes;
  flipped[5] ^= 0x10;
  EXPECT_FALSE(header.verifies(flipped));
}

}  // namespace
}  // namespace vesk
