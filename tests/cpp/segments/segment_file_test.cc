// Segment files: a frozen segment written with save and read back with load_mmap searches
// exactly as before; files of the first version still load; and every kind of damage fails the
// read with its own message instead of yielding a segment.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "segment_fixtures.h"
#include "vector/segments/segment_file.h"
#include "storage/little_endian.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::kDimensions;
using testing::random_vectors;
using testing::small_params;
using testing::TempDir;

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

FrozenSegment frozen_segment(size_t count, Metric metric, bool quantized, uint64_t id) {
  auto segment = quantized ? MutableSegment::new_quantized(kDimensions, small_params(), metric)
                           : MutableSegment::with_capacity(kDimensions, small_params(), metric,
                                                           count);
  const auto vectors = random_vectors(count, 7);
  for (uint32_t i = 0; i < count; ++i) segment->insert_with_slot(vectors[i], 500 + i).value();
  segment->set_id(id);
  return FrozenSegment::from_mutable(std::move(*segment));
}

std::vector<std::vector<vesk::Hit>> answers(const FrozenSegment& segment) {
  std::vector<std::vector<vesk::Hit>> all;
  for (const auto& query : random_vectors(20, 99)) all.push_back(segment.search(query, 10, 40));
  return all;
}

void expect_same_answers(const FrozenSegment& a, const FrozenSegment& b) {
  const auto left = answers(a);
  const auto right = answers(b);
  ASSERT_EQ(left.size(), right.size());
  for (size_t q = 0; q < left.size(); ++q) {
    ASSERT_EQ(left[q].size(), right[q].size());
    for (size_t i = 0; i < left[q].size(); ++i) {
      EXPECT_EQ(left[q][i].slot, right[q][i].slot);
      // Bit-identical, not merely close.
      EXPECT_EQ(std::bit_cast<uint32_t>(left[q][i].distance),
                std::bit_cast<uint32_t>(right[q][i].distance));
    }
  }
}

struct RoundTripCase {
  const char* name;
  Metric metric;
  bool quantized;
};

class SegmentRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(SegmentRoundTrip, LoadedSegmentMatchesTheSavedOne) {
  const RoundTripCase& c = GetParam();
  TempDir dir;
  const FrozenSegment saved = frozen_segment(600, c.metric, c.quantized, 7);
  const fs::path path = dir.path() / "segment_7.bin";
  ASSERT_TRUE(saved.save(path));
  EXPECT_FALSE(fs::exists(dir.path() / "segment_7.bin.tmp"));

  auto loaded = FrozenSegment::load_mmap(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->id(), 7u);
  EXPECT_EQ(loaded->len(), saved.len());
  EXPECT_EQ(loaded->entry_point(), saved.entry_point());
  EXPECT_EQ(loaded->distance_function(), saved.distance_function());
  const NodeStorage& a = saved.index().storage();
  const NodeStorage& b = loaded->index().storage();
  EXPECT_EQ(b.is_sq8(), a.is_sq8());
  EXPECT_EQ(std::vector<float>(b.norms().begin(), b.norms().end()),
            std::vector<float>(a.norms().begin(), a.norms().end()));
  for (uint32_t n = 0; n < saved.len(); ++n) {
    for (size_t level = 1; level <= a.level(n); ++level) {
      const auto x = a.neighbors_at_level(n, level);
      const auto y = b.neighbors_at_level(n, level);
      ASSERT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << n << "/" << level;
    }
  }
  // The records are used in place: the loaded storage reads from the file's mapping.
  EXPECT_NE(b.data(), a.data());
  EXPECT_TRUE(std::equal(a.as_bytes().begin(), a.as_bytes().end(), b.as_bytes().begin(),
                         b.as_bytes().end()));
  expect_same_answers(saved, *loaded);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SegmentRoundTrip,
                         ::testing::Values(RoundTripCase{"L2", Metric::L2, false},
                                           RoundTripCase{"Cosine", Metric::Cosine, false},
                                           RoundTripCase{"InnerProduct", Metric::InnerProduct,
                                                         false},
                                           RoundTripCase{"SQ8", Metric::L2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentFileTest, DataOffsetIs128WithDefaultParametersWithOrWithoutEntryPoint) {
  auto empty = HNSWIndex::create(kDimensions, HNSWParams{}, Metric::L2).value();
  EXPECT_EQ(segment_header_bytes(empty, 1).size(), 128u);
  EXPECT_FALSE(empty.entry_point());
  auto one = HNSWIndex::create(kDimensions, HNSWParams{}, Metric::L2).value();
  one.insert(random_vectors(1, 3)[0]).value();
  ASSERT_TRUE(one.entry_point());
  EXPECT_EQ(segment_header_bytes(one, 1).size(), 128u);
  const auto header = parse_segment_header(segment_header_bytes(one, 1)).value();
  EXPECT_EQ(header.data_offset, 128u);
  EXPECT_EQ(header.geometry.len, 1u);
}

// Takes a saved version-2 file and rebuilds it as version 1: the header without its padding, the
// version field set to 1 and the records after it, with no auxiliary block. The loaded segment has
// no norms and no upper-level neighbours, yet it still answers from level 0 alone.
TEST(SegmentFileTest, VersionOneFileLoadsWithoutAuxiliaryState) {
  TempDir dir;
  const FrozenSegment saved = frozen_segment(300, Metric::L2, false, 3);
  const fs::path path = dir.path() / "segment_3.bin";
  ASSERT_TRUE(saved.save(path));
  // Version 1: the same header without padding and no auxiliary block.
  const auto v2 = read_file(path);
  const auto header = parse_segment_header(v2).value();
  // With data_offset 128 this gives 70 bytes: the unpadded version-1 header. Any header bytes
  // beyond 128 are kept, and the padding up to data_offset is dropped.
  const size_t header_length = header.data_offset - 128 + 70;  // unpadded length
  std::vector<uint8_t> v1(v2.begin(), v2.begin() + static_cast<ptrdiff_t>(header_length));
  // Patches the 32-bit little-endian field at byte 8, the same field the Version damage case
  // patches.
  store_le<uint32_t>(v1, 8, 1);
  // Appends the saved records and nothing after them, so there is no auxiliary block.
  const auto records = saved.index().storage().as_bytes();
  const auto* raw = reinterpret_cast<const uint8_t*>(records.data());
  v1.insert(v1.end(), raw, raw + records.size());
  write_file(path, v1);

  auto loaded = FrozenSegment::load_mmap(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const NodeStorage& storage = loaded->index().storage();
  EXPECT_EQ(loaded->len(), 300u);
  EXPECT_TRUE(storage.norms().empty());
  for (uint32_t n = 0; n < loaded->len(); ++n) {
    EXPECT_TRUE(storage.neighbors_at_level(n, 1).empty());
  }
  // Level 0 alone still finds each stored vector.
  const auto vectors = random_vectors(300, 7);
  const auto hits = loaded->search(vectors[42], 1, 64);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].slot, 542u);
}

// An index with no nodes still saves and loads back. The loaded segment is empty, and a search on
// it returns no hits rather than an error.
TEST(SegmentFileTest, EmptySegmentLoadsWithoutMapping) {
  TempDir dir;
  const auto empty = FrozenSegment::from_parts(
      HNSWIndex::create(kDimensions, small_params(), Metric::L2).value(), 4);
  ASSERT_TRUE(empty.save(dir.path() / "segment_4.bin"));
  auto loaded = FrozenSegment::load_mmap(dir.path() / "segment_4.bin");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(loaded->is_empty());
  EXPECT_TRUE(loaded->search(random_vectors(1, 1)[0], 5, 10).empty());
}

// Damage done to a valid file, with the message it must produce.
struct Damage {
  const char* name;
  // Receives the header parsed from the undamaged file, so data_offset, node_size and len describe
  // the layout before the damage.
  std::function<void(std::vector<uint8_t>&, const SegmentHeader&)> apply;
  // Only has to appear somewhere in the error's display text, so a prefix such as "Data too short"
  // is enough.
  const char* message;
};

// Gives the byte where the auxiliary block's 8-byte length field starts: after data_offset come
// len records of node_size bytes each. For example, data_offset 128, 300 nodes and node_size S
// give 128 + 300·S.
size_t auxiliary_at(const SegmentHeader& h) {
  return h.data_offset + h.geometry.len * h.geometry.node_size;
}

// Replaces the auxiliary block with `block`.
void set_auxiliary(std::vector<uint8_t>& file, const SegmentHeader& h,
                   std::vector<uint8_t> block) {
  // Cuts or grows the file to end just after the length field, writes the block's real size there,
  // then appends the block, so the declared length always matches the bytes that follow.
  file.resize(auxiliary_at(h) + 8);
  store_le<uint64_t>(file, auxiliary_at(h), block.size());
  file.insert(file.end(), block.begin(), block.end());
}

// A valid full-precision auxiliary block prefix up to the norms count, then `rest`.
std::vector<uint8_t> auxiliary_with(uint8_t mode, std::vector<uint8_t> rest) {
  // Begins with the mode byte and two zero bytes; `rest` then starts where the norms count is
  // read.
  std::vector<uint8_t> block = {mode, 0, 0};
  block.insert(block.end(), rest.begin(), rest.end());
  return block;
}

// Returns a value as 8 little-endian bytes, for splicing counts into a hand-built auxiliary block.
std::vector<uint8_t> u64_bytes(uint64_t value) {
  std::vector<uint8_t> bytes(8);
  store_le<uint64_t>(bytes, 0, value);
  return bytes;
}

// A zero auxiliary block after the mode: no norms, no sums, the reserved zeros, no levels.
std::vector<uint8_t> zero_tail() { return std::vector<uint8_t>(8 + 8 + 36 + 8, 0); }

// Each case damages one thing in a saved 300-node L2 file. Header cases patch fixed byte offsets,
// size cases exceed the 4096-byte caps or the 1 GiB auxiliary cap, truncation cases cut the file
// at each stage, and auxiliary cases replace the block through set_auxiliary with a bad mode, an
// oversized count or an out-of-range node.
const Damage kDamages[] = {
    {"Magic", [](auto& f, const auto&) { f[0] = 'X'; }, "Invalid segment magic: [88, 75"},
    {"Version", [](auto& f, const auto&) { store_le<uint32_t>(f, 8, 3); },
     "Unsupported segment version: 3 (expected 1 or 2)"},
    {"MetricBlockTooLarge", [](auto& f, const auto&) { store_le<uint32_t>(f, 25, 5000); },
     "Distance function data too large: 5000 bytes (max 4096)"},
    {"MetricVariant", [](auto& f, const auto&) { f[29] = 7; }, "Serialization error"},
    {"ParamsBlockTooLarge", [](auto& f, const auto&) { store_le<uint32_t>(f, 30, 4097); },
     "Params data too large: 4097 bytes (max 4096)"},
    {"ParamsTruncated", [](auto& f, const auto&) { store_le<uint32_t>(f, 30, 2); },
     "Serialization error"},
    {"HeaderTruncated", [](auto& f, const auto&) { f.resize(40); }, "Data too short: need"},
    {"NodeAreaTruncated", [](auto& f, const auto& h) { f.resize(h.data_offset + 100); },
     "File too small: "},
    {"NeighborsOffset", [](auto& f, const auto& h) { store_le<uint32_t>(f, 50, h.geometry.node_size); },
     "Invalid segment: neighbors_offset"},
    {"VectorOffset", [](auto& f, const auto& h) { store_le<uint32_t>(f, 54, h.geometry.node_size + 4); },
     "Invalid segment: vector_offset"},
    {"GeometryOfNoLayout", [](auto& f, const auto&) { store_le<uint32_t>(f, 62, kDimensions + 1); },
     "Invalid segment: node_size"},
    {"EntryPointBeyondNodes", [](auto& f, const auto&) { store_le<uint32_t>(f, 21, 1'000'000); },
     "entry point"},
    {"AuxiliaryTooLarge",
     [](auto& f, const auto& h) { store_le<uint64_t>(f, auxiliary_at(h), (1ull << 30) + 1); },
     "Auxiliary data too large: 1073741825 bytes (max 1073741824)"},
    {"AuxiliaryMissing", [](auto& f, const auto& h) { f.resize(auxiliary_at(h) + 3); },
     "Data too short: need 8 bytes"},
    {"AuxiliaryTruncated", [](auto& f, const auto&) { f.resize(f.size() - 3); },
     "Data too short"},
    {"PqMode", [](auto& f, const auto& h) { set_auxiliary(f, h, auxiliary_with(2, zero_tail())); },
     "Failed to deserialize auxiliary data: PQ storage mode is no longer supported"},
    {"UnknownMode", [](auto& f, const auto& h) { set_auxiliary(f, h, auxiliary_with(9, zero_tail())); },
     "Failed to deserialize auxiliary data: Invalid storage mode: 9"},
    {"NormsCap",
     [](auto& f, const auto& h) { set_auxiliary(f, h, auxiliary_with(0, u64_bytes(1'000'000'001))); },
     "Norms length 1000000001 exceeds safety cap"},
    {"SumsCap",
     [](auto& f, const auto& h) {
       // Gives a norms count of zero, so the norms check passes and the 2,000,000,000 sums count
       // is what trips its cap.
       auto rest = u64_bytes(0);
       const auto sums = u64_bytes(2'000'000'000);
       rest.insert(rest.end(), sums.begin(), sums.end());
       set_auxiliary(f, h, auxiliary_with(0, rest));
     },
     "SQ8 sums length 2000000000 exceeds safety cap"},
    {"Sq8ModeOverFloatRecords",
     [](auto& f, const auto& h) { set_auxiliary(f, h, auxiliary_with(1, zero_tail())); },
     "Invalid segment: storage mode"},
    {"UpperLevelNodeBeyondNodes",
     [](auto& f, const auto& h) {
       // Builds a well-formed prefix: mode 0, zero norms, zero sums and 36 reserved zero bytes,
       // followed by an upper-level count of 1.
       auto block = auxiliary_with(0, std::vector<uint8_t>(8 + 8 + 36, 0));
       const auto one = u64_bytes(1);
       block.insert(block.end(), one.begin(), one.end());
       // Appends the one upper-level entry, whose bytes name a node outside the 300 stored, so
       // loading must stop with the upper-level node message.
       for (uint8_t b : {0xFF, 0xFF, 0, 0, 0}) block.push_back(b);
       set_auxiliary(f, h, block);
     },
     "upper-level node"},
};

class DamagedSegmentFile : public ::testing::TestWithParam<Damage> {};

// Each case starts from a fresh, valid 300-node file, applies its damage to the bytes, writes them
// back, and requires load_mmap to fail with a display that contains the case's message.
TEST_P(DamagedSegmentFile, FailsWithItsMessage) {
  TempDir dir;
  const fs::path path = dir.path() / "segment_1.bin";
  ASSERT_TRUE(frozen_segment(300, Metric::L2, false, 1).save(path));
  auto bytes = read_file(path);
  const auto header = parse_segment_header(bytes).value();
  ASSERT_TRUE(header.entry_point);  // the offsets above assume the flag is set
  GetParam().apply(bytes, header);
  write_file(path, bytes);
  auto loaded = FrozenSegment::load_mmap(path);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().display().find(GetParam().message), std::string::npos)
      << loaded.error().display();
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedSegmentFile, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// Mode byte 3 in the auxiliary block does not fail the load. The segment loads as full precision,
// not SQ8, and answers bit for bit as the saved one.
TEST(SegmentFileTest, ReservedModeThreeLoadsAsFullPrecision) {
  TempDir dir;
  const fs::path path = dir.path() / "segment_1.bin";
  const FrozenSegment saved = frozen_segment(300, Metric::L2, false, 1);
  ASSERT_TRUE(saved.save(path));
  auto bytes = read_file(path);
  const auto header = parse_segment_header(bytes).value();
  // Adding 8 skips the block's length field and lands on the mode byte, which auxiliary_with also
  // puts first.
  bytes[auxiliary_at(header) + 8] = 3;
  write_file(path, bytes);
  auto loaded = FrozenSegment::load_mmap(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_FALSE(loaded->index().storage().is_sq8());
  expect_same_answers(saved, *loaded);
}

// Passes a geometry declaring 10 nodes with room for only 9 records, so from_mmap rejects it. The
// test checks the full message, including both byte sizes.
TEST(SegmentFileTest, FromMmapRefusesRecordsShorterThanTheNodes) {
  const NodeLayout layout = NodeLayout::full_precision(kDimensions, 8);
  const NodeStorage::MappedGeometry geometry{
      10, layout.node_size, 4, layout.vector_offset, layout.metadata_offset, kDimensions, 16};
  std::vector<std::byte> records(layout.node_size * 9);
  auto storage = NodeStorage::from_mmap(nullptr, records, geometry);
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().display(),
            "Storage error: Invalid segment: len=10 * node_size=" +
                std::to_string(layout.node_size) + " exceeds mmap.len()=" +
                std::to_string(records.size()));
}

}  // namespace
}  // namespace vesk
