// Random bytes and random mutations of valid files through every reader of untrusted bytes: the
// manifest decoder, the database file open, the log reader and payload parsers, the records
// snapshot reader. They must fail cleanly or succeed, never crash or read out of bounds (run
// under AddressSanitizer to check the latter). Seeds are fixed so failures reproduce.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "file_fixtures.h"
#include "storage/crc32.h"
#include "format/file.h"
#include "format/footer.h"
#include "storage/little_endian.h"
#include "format/records_snapshot.h"

namespace vesk {
namespace {

using testing::PlainRecords;
using testing::read_file;
using testing::write_file;

// Deterministic source of random inputs and edits; the same seed gives the same sequence of calls.
class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  // Uniform in [0, n - 1]; n must be at least 1.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::vector<uint8_t> random_bytes(size_t max_length) {
    // Length drawn from 0..max_length, so empty input is included.
    std::vector<uint8_t> bytes(below(max_length + 1));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(below(256));
    return bytes;
  }

  // One to four of: flip a bit, set a byte to an extreme, insert or erase a byte, truncate.
  std::vector<uint8_t> mutate(std::vector<uint8_t> bytes, size_t from = 0) {
    const size_t edits = 1 + below(4);
    // Edits stop early once the bytes no longer reach past `from`, such as after a truncation.
    for (size_t e = 0; e < edits && bytes.size() > from; ++e) {
      // Only positions at or after `from` are touched, so a prefix can be kept intact.
      const size_t at = from + below(bytes.size() - from);
      switch (below(6)) {
        case 0: bytes[at] ^= static_cast<uint8_t>(1u << below(8)); break;
        case 1: bytes[at] = 0xFF; break;
        case 2: bytes[at] = 0x00; break;
        case 3: bytes.insert(bytes.begin() + at, static_cast<uint8_t>(below(256))); break;
        case 4: bytes.erase(bytes.begin() + at); break;
        case 5: bytes.resize(at); break;
      }
    }
    return bytes;
  }

 private:
  std::mt19937 rng_;
};

// Twenty ids on the even slots 0..38 with metadata each, and deleted slots 41..59 (addRange
// excludes its upper bound).
PlainRecords records() {
  PlainRecords r;
  for (uint32_t slot = 0; slot < 20; ++slot) {
    r.ids.emplace_back("id" + std::to_string(slot), slot * 2);
    r.metadata.emplace_back(slot * 2, JsonValue::object({{"n", JsonValue::integer(slot)}}));
  }
  r.deleted_slots.addRange(41, 60);
  return r;
}

CheckpointOptions options() {
  CheckpointOptions o;
  o.hnsw_bytes = Bytes(300, 1);
  o.payloads.put(Payload::MultiVectorTokens, Bytes(50, 2));
  o.payloads.put(Payload::MetadataIndex, Bytes{3, 4});
  o.payloads.put(Payload::Edges, Bytes{5});
  return o;
}

class FuzzTest : public testing::TempDirTest {
 protected:
  // Memory-backed directory, since these tests rewrite files thousands of times.
  FuzzTest() : TempDirTest(true) {}
};

TEST_F(FuzzTest, ManifestDecoder) {
  Mutator m(1);
  VeskManifest manifest;
  manifest.nodes = {{8192, 300, SegmentType::IndexMetadata}};
  manifest.deleted.addRange(0, 100);
  manifest.id_to_index = {{"a", 1}, {"b", 2}};
  manifest.index_to_id = {{1, "a"}, {2, "b"}};
  manifest.metadata = {{1, {'{', '}'}}};
  manifest.config = {{"count", 2}};
  manifest.edge_store_bytes = Bytes{1, 2, 3};
  const Bytes valid = encode_manifest(manifest);
  // Pure random bytes first, then mutations of a valid encoding, which get further into the
  // decoder.
  for (int i = 0; i < 3000; ++i) (void)decode_manifest(m.random_bytes(200));
  for (int i = 0; i < 5000; ++i) (void)decode_manifest(m.mutate(valid));
}

TEST_F(FuzzTest, DatabaseFileReader) {
  {
    auto file = VeskFile::create(path("db"), 4);
    ASSERT_TRUE(file->write_vesk_manifest(records(), options()));
  }
  const std::vector<uint8_t> valid = read_file(path("db.vesk"));
  // The footer at the file's end gives where the manifest region starts.
  const uint64_t offset = decode_footer(std::span(valid).last(kFooterSize))->manifest_offset;
  Mutator m(2);
  // In memory: the manifest region mutated and re-checksummed, so the decoder sees the damage.
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bytes = valid;
    // The region is a 4-byte length, a 4-byte CRC and then the manifest bytes.
    const uint32_t length = load_le<uint32_t>(bytes, offset);
    std::vector<uint8_t> manifest(bytes.begin() + offset + 8, bytes.begin() + offset + 8 + length);
    manifest = m.mutate(manifest);
    // The file is cut at the region start and rebuilt with the new length and CRC, so the length
    // and checksum checks pass and the decoder itself meets the damage.
    bytes.resize(offset);
    std::vector<uint8_t> header(8);
    store_le<uint32_t>(header, 0, static_cast<uint32_t>(manifest.size()));
    store_le<uint32_t>(header, 4, crc32_of(manifest));
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), manifest.begin(), manifest.end());
    (void)read_manifest(bytes, offset);
    (void)read_manifest(bytes, m.below(bytes.size() + 16));
  }
  // Whole files through open and snapshot loading.
  for (int i = 0; i < 300; ++i) {
    // Odd iterations mutate anywhere in the file; even ones keep everything before the manifest
    // offset intact.
    write_file(path("db.vesk"), m.mutate(valid, i % 2 ? 0 : offset));
    auto file = VeskFile::open(path("db"));
    // The persisted snapshot is loaded only when open succeeds.
    if (file) (void)file->load_persisted_snapshot();
  }
}

TEST_F(FuzzTest, LogReader) {
  const std::string log = path("db.wal");
  {
    auto wal = Wal::open(log);
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(wal->append(*WalEntry::insert_node("id" + std::to_string(i),
                                                     std::vector<float>{1, 2, 3}, "{\"a\":1}")));
      ASSERT_TRUE(wal->append(*WalEntry::insert_edge("a", "b", "t", 0.5f, "[]")));
      ASSERT_TRUE(wal->append(*WalEntry::delete_edge("a", "b", "t")));
      ASSERT_TRUE(wal->append(*WalEntry::delete_node("id0")));
    }
    ASSERT_TRUE(wal->append(WalEntry::checkpoint()));
  }
  const std::vector<uint8_t> valid = read_file(log);
  Mutator m(3);
  for (int i = 0; i < 2000; ++i) {
    write_file(log, i % 4 == 0 ? m.random_bytes(300) : m.mutate(valid));
    // Every third iteration removes the meta file, so open also runs without it.
    if (i % 3 == 0) std::filesystem::remove(meta_path(log));
    auto wal = Wal::open(log);
    // Failing to open or to read entries is an accepted outcome; only crashes count.
    if (!wal) continue;
    auto entries = wal->pending_entries();
    if (!entries) continue;
    for (const WalEntry& entry : *entries) {
      (void)parse_wal_insert(entry.data);
      (void)parse_wal_delete(entry.data);
      (void)parse_wal_insert_edge(entry.data);
      (void)parse_wal_delete_edge(entry.data);
    }
  }
  // Payload parsers on payloads mutated behind a valid checksum.
  const Bytes payload = WalEntry::insert_node("x", std::vector<float>{1, 2}, "{}")->data;
  for (int i = 0; i < 5000; ++i) {
    const Bytes bytes = m.mutate(payload);
    (void)parse_wal_insert(bytes);
    (void)parse_wal_insert_edge(bytes);
    (void)parse_wal_delete_edge(bytes);
  }
}

TEST_F(FuzzTest, RecordsSnapshotReader) {
  const std::string file = path("db.records");
  // Dirty slots {1, 2, 5} and epoch 3 make those sections non-empty for the mutations to hit.
  ASSERT_TRUE(write_records_snapshot(file, records(), Roaring::bitmapOf(2, 1, 5), 3));
  const std::vector<uint8_t> valid = read_file(file);
  Mutator m(4);
  for (int i = 0; i < 2000; ++i) {
    write_file(file, i % 4 == 0 ? m.random_bytes(300) : m.mutate(valid));
    (void)load_records_snapshot(file);
  }
}

TEST_F(FuzzTest, JsonText) {
  const std::string valid = "{\"a\":[1,-2,3.5,\"x\\u00e9\",{\"b\":null}],\"c\":true}";
  Mutator m(5);
  for (int i = 0; i < 5000; ++i) {
    // Mutates the bytes of a valid JSON text that has nesting, a negative, a fraction, an escape
    // and null.
    const Bytes bytes = m.mutate(Bytes(valid.begin(), valid.end()));
    (void)parse_json_text({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  }
}

}  // namespace
}  // namespace vesk
