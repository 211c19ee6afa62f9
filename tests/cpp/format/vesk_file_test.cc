/*
 * Exercises the database file end to end: VeskFile::create writes a header, an empty manifest and
 * a footer, write_vesk_manifest checkpoints records, payloads and configuration, and
 * VeskFile::open with load_persisted_snapshot reads them back. The VeskFileTest fixture supplies
 * paths in a temporary directory. Its write_sample produces the checkpointed file that the
 * round-trip and damage cases start from. A VeskFile holds a lock on its database until it is
 * destroyed, so each test closes one file, by leaving a scope or by reassigning it, before opening
 * another. The damage cases edit the saved bytes and expect open to fail with a given message
 * prefix.
 */
#include "format/file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <string>
#include <vector>

#include "file_fixtures.h"
#include "storage/crc32.h"
#include "format/footer.h"
#include "storage/little_endian.h"

namespace vesk {
namespace {

using testing::PlainRecords;
using testing::read_file;
using testing::write_file;

// Ids use slots 0, 2 and 5, with slots 1 and 3 marked deleted, so the slots have gaps and the
// highest, 5, is what the manifest reports as max_node_id. Metadata sits on slots 0 and 5 only,
// and the third id contains bytes above 0x7F.
PlainRecords sample_records() {
  PlainRecords records;
  records.ids = {{"a", 0}, {"b", 2}, {"c\xC3\xA9", 5}};
  records.deleted_slots.add(1);
  records.deleted_slots.add(3);
  records.metadata = {{0, JsonValue::object({{"year", JsonValue::integer(2020)}})},
                      {5, JsonValue::array({JsonValue::number(1.5), JsonValue()})}};
  return records;
}

// The std::nullopt field leaves muvera_pool_factor absent from the stored configuration, and the
// last value, 512, reads back as muvera_max_tokens; the round-trip test checks both.
const PersistedMuveraConfig kSampleMuveraConfig{8, 4, 42, 128, 16, std::nullopt, 512};

// The 10,000-byte HNSW blob is longer than one 8,192-byte block, which pushes the next segment to
// 24,576 (8,192 + 10,000 = 18,192, rounded up). The empty SparseIndex payload checks that an empty
// payload survives the round trip too.
CheckpointOptions sample_options() {
  CheckpointOptions options;
  options.hnsw_bytes = Bytes(10000, 0xAB);
  options.payloads.put(Payload::MetadataIndex, Bytes{1, 2, 3});
  options.payloads.put(Payload::MultiVectorTokens, Bytes{4, 5});
  options.payloads.put(Payload::MultiVectorOffsets, Bytes{6});
  options.payloads.put(Payload::SparseIndex, Bytes{});
  options.payloads.put(Payload::Edges, Bytes{7, 7});
  kSampleMuveraConfig.write_to(options.config);
  return options;
}

class VeskFileTest : public testing::TempDirTest {
 protected:
  // Path without extension; the database itself is db.vesk and the log is db.wal beside it.
  std::string base() const { return path("db"); }
  std::string database() const { return path("db.vesk"); }

  // A checkpointed database file of sample records, closed again.
  void write_sample() {
    auto file = VeskFile::create(base(), 4);
    ASSERT_TRUE(file);
    // Header changes made before the checkpoint are persisted by it, so reopening reads hnsw_m 24
    // and Cosine.
    file->header().hnsw_m = 24;
    file->header().metric = Metric::Cosine;
    ASSERT_TRUE(file->write_vesk_manifest(sample_records(), sample_options()));
  }
};

// The .vesk extension is added unless the name already ends in it after a non-empty stem, so
// "data/.vesk" and ".." still gain one. The log path appends .wal to whatever it is given,
// extension or not.
TEST(Paths, VeskExtensionOnlyAfterANonEmptyStem) {
  EXPECT_EQ(compute_vesk_path("data/db"), "data/db.vesk");
  EXPECT_EQ(compute_vesk_path("data/db.vesk"), "data/db.vesk");
  EXPECT_EQ(compute_vesk_path("data/.vesk"), "data/.vesk.vesk");
  EXPECT_EQ(compute_vesk_path(".."), "...vesk");
  EXPECT_EQ(compute_wal_path("data/db.vesk"), "data/db.vesk.wal");
  EXPECT_EQ(compute_wal_path("data/db"), "data/db.wal");
  EXPECT_EQ(compute_vecs_path("x"), "x.vecs");
  EXPECT_EQ(compute_records_path("x"), "x.records");
  EXPECT_EQ(meta_path("x.wal"), "x.wal.meta");
}

TEST_F(VeskFileTest, NewFileHasHeaderEmptyManifestAndFooter) {
  {
    // Dimension 16 is stored under the "dimensions" configuration key, and creation also makes the
    // log file beside the database.
    auto file = VeskFile::create(base(), 16);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->get_config("dimensions"), 16u);
    EXPECT_TRUE(std::filesystem::exists(path("db.wal")));
  }
  // The scope above has closed the file and released its lock. A fresh file is exactly header,
  // manifest header, empty manifest and footer with no padding, so the manifest starts at
  // kHeaderSize and total_len counts every byte before the footer.
  const std::vector<uint8_t> bytes = read_file(database());
  const Bytes empty = encode_manifest(VeskManifest{});
  ASSERT_EQ(bytes.size(), kHeaderSize + ManifestHeader::kSize + empty.size() + kFooterSize);
  const VeskHeader header = *decode_header(bytes);
  EXPECT_EQ(header.dimensions, 16u);
  // Defaults when nothing is set: hnsw_m 16 and ef_construction 100.
  EXPECT_EQ(header.hnsw_m, 16u);
  EXPECT_EQ(header.hnsw_ef_construction, 100u);
  const auto footer = decode_footer(std::span(bytes).last(kFooterSize));
  ASSERT_TRUE(footer);
  EXPECT_EQ(footer->manifest_offset, kHeaderSize);
  EXPECT_EQ(footer->total_len, bytes.size() - kFooterSize);
  auto reopened = VeskFile::open(base());
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->manifest(), VeskManifest{});
}

TEST_F(VeskFileTest, CheckpointRoundTripsRecordsPayloadsAndConfiguration) {
  write_sample();
  auto file = VeskFile::open(base());
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->header().hnsw_m, 24u);
  EXPECT_EQ(file->header().metric, Metric::Cosine);
  EXPECT_EQ(file->header().count, 3u);
  // The configuration mirrors the header: count 3 is the number of ids, and metric 1 is the code
  // Cosine is stored as. vec_file stays absent because no vectors file was created.
  EXPECT_EQ(file->get_config("count"), 3u);
  EXPECT_EQ(file->get_config("metric"), 1u);
  EXPECT_EQ(file->get_config("muvera_max_tokens"), 512u);
  EXPECT_FALSE(file->get_config("muvera_pool_factor"));
  EXPECT_FALSE(file->get_config("vec_file"));
  const VeskManifest& manifest = file->manifest();
  EXPECT_EQ(manifest.max_node_id, 5u);
  EXPECT_FALSE(manifest.prev_manifest);
  ASSERT_EQ(manifest.nodes.size(), 2u);
  // Segments start on 8,192-byte boundaries: the 10,000 HNSW bytes at 8,192, then a 2-byte
  // MultiVectors segment at 24,576.
  EXPECT_EQ(manifest.nodes[0], (NodeLocation{8192, 10000, SegmentType::IndexMetadata}));
  EXPECT_EQ(manifest.nodes[1], (NodeLocation{24576, 2, SegmentType::MultiVectors}));
  EXPECT_EQ(manifest.index_to_id.size(), 3u);

  const VeskSnapshot snapshot = *file->load_persisted_snapshot();
  const PlainRecords records = sample_records();
  EXPECT_EQ(snapshot.id_to_slot, records.ids);
  // Deleted slots come back as a list of slot numbers.
  EXPECT_EQ(snapshot.deleted, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(snapshot.metadata, records.metadata);
  const CheckpointOptions options = sample_options();
  EXPECT_EQ(snapshot.hnsw_bytes, options.hnsw_bytes);
  EXPECT_EQ(snapshot.payloads, options.payloads);
  EXPECT_EQ(PersistedMuveraConfig::read_from(file->config()), kSampleMuveraConfig);
  EXPECT_EQ(snapshot.dimensions, 4u);

  // Layout: segments and manifest on 8,192-byte boundaries, footer last.
  const std::vector<uint8_t> bytes = read_file(database());
  const auto footer = decode_footer(std::span(bytes).last(kFooterSize));
  // The manifest follows the last segment on the next boundary: 24,576 + 2 rounds up to 32,768. No
  // .tmp file remains once the checkpoint completes.
  EXPECT_EQ(footer->manifest_offset, 32768u);
  EXPECT_EQ(footer->total_len, bytes.size() - kFooterSize);
  EXPECT_FALSE(std::filesystem::exists(database() + ".tmp"));
}

TEST_F(VeskFileTest, CheckpointMarksAndTruncatesTheLog) {
  auto file = VeskFile::create(base(), 2);
  ASSERT_TRUE(file->wal().append(*WalEntry::delete_node("x")));
  file->accumulated_dirty().add(4);
  ASSERT_TRUE(file->write_vesk_manifest(PlainRecords{}, {}));
  // A checkpoint empties the log, advances its truncation epoch from 0 to 1, and clears both the
  // pending entries and the accumulated dirty set, here one delete entry and slot 4.
  EXPECT_EQ(file->wal().entry_count(), 0u);
  EXPECT_EQ(file->wal().truncation_epoch(), 1u);
  EXPECT_TRUE(file->pending_wal_entries()->empty());
  EXPECT_TRUE(file->accumulated_dirty().isEmpty());
  // Still locked and readable after the rename.
  EXPECT_EQ(VeskFile::open(base()).error().message(), "Database is locked by another process");
  EXPECT_EQ(file->manifest().nodes.size(), 0u);
}

TEST_F(VeskFileTest, SecondOpenFailsInThisProcessAndAnother) {
  auto file = VeskFile::create(base(), 2);
  ASSERT_TRUE(file);
  EXPECT_EQ(VeskFile::open(base()).error().message(), "Database is locked by another process");
  // fork checks the lock from a separate process: the child exits 0 only if its open is refused
  // with the lock message, and _exit ends it without running exit handlers or destructors
  // inherited from the parent.
  const pid_t child = fork();
  if (child == 0) {
    auto other = VeskFile::open(base());
    _exit(!other && other.error().message() == "Database is locked by another process" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Assigning an error destroys the held VeskFile, which releases the lock so the final open
  // succeeds.
  file = std::unexpected(Error(ErrorCode::Io, "closed"));
  EXPECT_TRUE(VeskFile::open(base()));
}

TEST_F(VeskFileTest, ConfigurationOverridesTheHeader) {
  {
    auto file = VeskFile::create(base(), 8);
    file->put_config("hnsw_ef_search", uint64_t{1} << 32);  // too wide for the header: ignored
    // Sets quantization to Sq8, which the configuration stores as 1.
    file->put_quantization_mode();
    ASSERT_TRUE(file->write_vesk_manifest(sample_records(), {}));
  }
  // The file is edited after it has been closed and open still accepts it, so no check made at
  // open covers header byte 12, and the configuration value wins over it.
  std::vector<uint8_t> bytes = read_file(database());
  store_le<uint64_t>(bytes, 12, 999);  // header count, overridden by "count"
  write_file(database(), bytes);
  auto file = VeskFile::open(base());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->header().count, 3u);
  EXPECT_EQ(file->header().dimensions, 8u);
  EXPECT_EQ(file->header().hnsw_ef_search, 100u);
  EXPECT_EQ(file->header().quantization, QuantizationCode::Sq8);
  EXPECT_EQ(file->get_config("quantization"), 1u);
}

TEST_F(VeskFileTest, VectorsFileGivesOneSlotPerVectorWidth) {
  constexpr size_t kDims = 4;
  {
    auto file = VeskFile::create(base(), kDims);
    // 3 slots × 4 floats × 4 bytes = 48 bytes, so slots 0 to 2 fit and a write to slot 3 is
    // refused.
    auto vectors = file->create_vectors_file(3 * kDims * 4);
    ASSERT_TRUE(vectors);
    ASSERT_TRUE((*vectors)->write_slot(0, kDims, std::vector<float>{1, 2, 3, 4}));
    ASSERT_TRUE((*vectors)->write_slot(2, kDims, std::vector<float>{0, 0, 0, -1}));
    EXPECT_FALSE((*vectors)->write_slot(3, kDims, std::vector<float>{1, 1, 1, 1}));
    ASSERT_TRUE((*vectors)->sync_all());
    ASSERT_TRUE((*vectors)->fsync());
    PlainRecords records;
    // Slot 1 is never written, yet the id "zero" refers to it, and it reads back as four zeros.
    records.ids = {{"a", 0}, {"zero", 1}};
    ASSERT_TRUE(file->write_vesk_manifest(records, {}));
  }
  auto file = VeskFile::open(base());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->get_config("vec_file"), 1u);
  const VeskSnapshot snapshot = *file->load_persisted_snapshot();
  ASSERT_EQ(snapshot.vectors.size(), 3u);
  EXPECT_EQ(snapshot.vectors[0], (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(snapshot.vectors[1], (std::vector<float>(kDims, 0)));  // referenced: kept
  EXPECT_EQ(snapshot.vectors[2], (std::vector<float>{0, 0, 0, -1}));
  // ensure_length only grows the file: 5 × 4 × 4 = 80 bytes, and a later request for 16 leaves it
  // at 80.
  ASSERT_TRUE(file->vectors_file()->ensure_length(5 * kDims * 4));
  EXPECT_EQ(std::filesystem::file_size(path("db.vecs")), 5 * kDims * 4);
  ASSERT_TRUE(file->vectors_file()->ensure_length(kDims * 4));  // never shrinks
  EXPECT_EQ(std::filesystem::file_size(path("db.vecs")), 5 * kDims * 4);
}

TEST_F(VeskFileTest, WithoutVectorsFileTheIthVectorsSegmentHoldsSlotI) {
  // A file written before the vectors file existed: dimension 0 in the header, vectors inline.
  const auto header_bytes = encode_header(VeskHeader{});
  // The segments take the header to end at byte 4,096: the four floats sit at 4,096 to 4,111, so
  // the 8-byte segments at 4,096 and 4,104 hold {1, 2} and {3, 4}.
  std::vector<uint8_t> bytes(header_bytes.begin(), header_bytes.end());
  for (float x : {1.0f, 2.0f, 3.0f, 4.0f}) {
    bytes.resize(bytes.size() + 4);
    store_le<uint32_t>(bytes, bytes.size() - 4, std::bit_cast<uint32_t>(x));
  }
  VeskManifest manifest;
  // Slot 1 has an empty segment, slot 3 points past the end, and slot 4 is 4 bytes where the
  // others are 8. All three come back empty rather than failing the load.
  manifest.nodes = {{4096, 8, SegmentType::Vectors},
                    {0, 0, SegmentType::Vectors},
                    {4104, 8, SegmentType::Vectors},
                    {1 << 30, 8, SegmentType::Vectors},   // beyond the file
                    {4096, 4, SegmentType::Vectors}};     // not one vector long
  const Bytes encoded = encode_manifest(manifest);
  const uint64_t offset = bytes.size();
  // The manifest header carries the encoded manifest's length and checksum. The footer's total_len
  // counts everything up to, but not including, the footer.
  const auto header = ManifestHeader::describe(encoded).encode();
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  const auto footer = encode_footer({offset, bytes.size()});
  bytes.insert(bytes.end(), footer.begin(), footer.end());
  write_file(database(), bytes);

  auto file = VeskFile::open(base());
  ASSERT_TRUE(file) << file.error().message();
  const VeskSnapshot snapshot = *file->load_persisted_snapshot();
  // Dimension 2 matches the 8-byte segments of two 4-byte floats, since the header says 0.
  EXPECT_EQ(snapshot.dimensions, 2u);
  ASSERT_EQ(snapshot.vectors.size(), 5u);
  EXPECT_EQ(snapshot.vectors[0], (std::vector<float>{1, 2}));
  EXPECT_FALSE(snapshot.vectors[1]);
  EXPECT_EQ(snapshot.vectors[2], (std::vector<float>{3, 4}));
  EXPECT_FALSE(snapshot.vectors[3]);
  EXPECT_FALSE(snapshot.vectors[4]);
}

TEST_F(VeskFileTest, VectorsFileBeyondTheRecordCapIsRefusedBeforeAllocating) {
  {
    auto file = VeskFile::create(base(), 1);
    // With dimension 1 each slot is 4 bytes, so this file holds kMaxStoredRecords + 1 =
    // 100,000,001 slots. Creating it succeeds, and only the snapshot load refuses it.
    ASSERT_TRUE(file->create_vectors_file((uint64_t{kMaxStoredRecords} + 1) * 4));  // sparse
    ASSERT_TRUE(file->write_vesk_manifest(PlainRecords{}, {}));
  }
  auto file = VeskFile::open(base());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->load_persisted_snapshot().error().message(),
            "Vectors file holds 100000001 slots, more than the limit of 100000000");
}

TEST_F(VeskFileTest, RecordsNewerThanVeskComparesModificationTimes) {
  auto file = VeskFile::create(base(), 2);
  // A freshly written records file is newer than the database. Moving its modification time to 5
  // seconds before the database's makes the comparison false again.
  EXPECT_FALSE(file->records_newer_than_vesk());  // no records file
  write_file(file->records_path(), {1});
  EXPECT_TRUE(file->records_newer_than_vesk());
  std::filesystem::last_write_time(
      file->records_path(),
      std::filesystem::last_write_time(database()) - std::chrono::seconds(5));
  EXPECT_FALSE(file->records_newer_than_vesk());
}

// Damaged database files: each fails to open with its message and never reads out of bounds.
struct Damage {
  // Suffix of the generated test name.
  const char* name;
  // Edits the saved bytes of a sample file in place.
  void (*damage)(std::vector<uint8_t>& bytes);
  // Expected prefix of the open error.
  const char* message;
};

uint64_t manifest_offset(const std::vector<uint8_t>& bytes) {
  // Only valid while the footer still decodes, since the result is dereferenced unchecked.
  return decode_footer(std::span(bytes).last(kFooterSize))->manifest_offset;
}

// Rewrites the footer to point at `offset`, with a valid CRC.
void point_footer_at(std::vector<uint8_t>& bytes, uint64_t offset) {
  // total_len stays the length before the footer, so only the offset differs from a sound footer.
  const auto footer = encode_footer({offset, bytes.size() - kFooterSize});
  std::copy(footer.begin(), footer.end(), bytes.end() - kFooterSize);
}

class DamagedFile : public VeskFileTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedFile, FailsToOpenWithItsMessage) {
  write_sample();
  std::vector<uint8_t> bytes = read_file(database());
  GetParam().damage(bytes);
  write_file(database(), bytes);
  auto file = VeskFile::open(base());
  ASSERT_FALSE(file);
  // Only the prefix is compared, since some messages carry decoder detail after it.
  EXPECT_EQ(file.error().message().substr(0, std::string(GetParam().message).size()),
            GetParam().message);
}

constexpr const char* kFooterMessage =
    "Invalid or missing VeskFooter. Legacy V1 files are no longer supported.";

// Cutting bytes or flipping a footer bit fails the footer check, and changing byte 1 fails the
// magic check. The remaining cases aim at the manifest's offset, length, checksum or contents in
// turn.
const Damage kDamages[] = {
        Damage{"ShortFile", [](std::vector<uint8_t>& b) { b.resize(4159); }, kFooterMessage},
        Damage{"Empty", [](std::vector<uint8_t>& b) { b.clear(); }, kFooterMessage},
        Damage{"FlippedFooterBit", [](std::vector<uint8_t>& b) { b[b.size() - 40] ^= 0x04; }, kFooterMessage},
        Damage{"BadMagic", [](std::vector<uint8_t>& b) { b[1] = 'X'; }, "Invalid magic bytes"},
        Damage{"ManifestCrcMismatch",
               [](std::vector<uint8_t>& b) { b[manifest_offset(b) + ManifestHeader::kSize + 2] ^= 0x01; },
               "Manifest CRC mismatch - data may be corrupted"},
        Damage{"ManifestOffsetOverflow",
               [](std::vector<uint8_t>& b) { point_footer_at(b, UINT64_MAX - 3); }, "Manifest offset overflow"},
        Damage{"ManifestHeaderOutOfBounds",
               [](std::vector<uint8_t>& b) { point_footer_at(b, b.size() - 4); }, "Manifest header out of bounds"},
        Damage{"OversizedManifestLength",
               [](std::vector<uint8_t>& b) { store_le<uint32_t>(b, manifest_offset(b), 0xFFFFFFF0); },
               "Manifest data out of bounds"},
        Damage{"TruncatedManifest",
               [](std::vector<uint8_t>& b) {
                 // Keep a valid footer, drop the manifest's last bytes: the stored length now
                 // reaches into the footer.
                 const uint64_t offset = manifest_offset(b);
                 std::vector<uint8_t> shorter(b.begin(), b.end() - kFooterSize - 10);
                 shorter.resize(shorter.size() + kFooterSize);
                 b = shorter;
                 // The footer is rewritten for the shorter file so that only the manifest length
                 // is inconsistent. Open then reports a checksum mismatch, not a bounds error.
                 const auto footer = encode_footer({offset, b.size() - kFooterSize});
                 std::copy(footer.begin(), footer.end(), b.end() - kFooterSize);
               },
               "Manifest CRC mismatch - data may be corrupted"},
        Damage{"UndecodableManifest",
               [](std::vector<uint8_t>& b) {
                 const uint64_t data = manifest_offset(b) + ManifestHeader::kSize;
                 // The manifest header holds the data length at its start and the checksum 4 bytes
                 // in. Recomputing the checksum over the edited data leaves decoding as the only
                 // step that can fail.
                 const uint32_t length = load_le<uint32_t>(b, manifest_offset(b));
                 b[data] = 0xFF;  // node count now far beyond the bytes left
                 store_le<uint32_t>(b, manifest_offset(b) + 4,
                                    crc32_of(std::span(b).subspan(data, length)));
               },
               "Failed to decode manifest: "}};

// Cases are named after each Damage's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile, ::testing::ValuesIn(kDamages),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
