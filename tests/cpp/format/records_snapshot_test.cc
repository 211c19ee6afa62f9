/*
 * Tests writing and loading the records snapshot file. A sample of two ids, one deleted slot,
 * metadata, a dirty bitmap and an epoch must round-trip, with a magic and version at the start and
 * no temporary file left. A table of damaged files maps each damage to one outcome: no snapshot, a
 * load error, epoch read as zero, or one metadata entry dropped. A missing file reads as no
 * snapshot, and the writer refuses an id the reader would turn away, leaving no file.
 */
#include "format/records_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_fixtures.h"
#include "storage/little_endian.h"

namespace vesk {
namespace {

using testing::PlainRecords;
using testing::read_file;
using testing::write_file;

// Ids at slots 0 and 4 with slot 2 deleted; the second id has multibyte UTF-8 bytes.
PlainRecords records() {
  PlainRecords r;
  r.ids = {{"a", 0}, {"b\xC3\xA9", 4}};
  r.deleted_slots.add(2);
  r.metadata = {{0, JsonValue::object({{"k", JsonValue::string("v")}})}, {4, JsonValue()}};
  return r;
}

class RecordsSnapshotTest : public testing::TempDirTest {
 protected:
  std::string file() const { return path("db.records"); }
  void write_sample() {
    Roaring dirty;
    dirty.add(4);
    // Dirty slot 4 and epoch 7, checked after loading.
    ASSERT_TRUE(write_records_snapshot(file(), records(), dirty, 7));
  }
};

TEST_F(RecordsSnapshotTest, RoundTrips) {
  write_sample();
  // No ".tmp" file may remain after a successful write.
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
  const std::vector<uint8_t> bytes = read_file(file());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VREC");
  EXPECT_EQ(load_le<uint32_t>(bytes, 4), 2u);
  auto snapshot = load_records_snapshot(file());
  // The load result and the snapshot inside it must both be present.
  ASSERT_TRUE(snapshot && *snapshot);
  const SlimRecordsSnapshot& s = **snapshot;
  EXPECT_EQ(s.id_to_slot, records().ids);
  EXPECT_EQ(s.deleted, (std::vector<uint32_t>{2}));
  EXPECT_EQ(s.metadata, records().metadata);
  EXPECT_EQ(s.dirty_since_flush.cardinality(), 1u);
  EXPECT_TRUE(s.dirty_since_flush.contains(4));
  EXPECT_EQ(s.wal_truncation_epoch, 7u);
}

// Offsets into the sample file: magic 0, version 4, id count 8, first id length 12.
struct Degrade {
  const char* name;
  void (*change)(std::vector<uint8_t>& bytes);
  // NoSnapshot means success with no snapshot, Failure means an error result; the other two load
  // with one part degraded.
  enum { NoSnapshot, Failure, EpochZero, MetadataDropped } outcome;
};

class DegradeTest : public RecordsSnapshotTest, public ::testing::WithParamInterface<Degrade> {};

TEST_P(DegradeTest, ReadsAsSpecified) {
  write_sample();
  std::vector<uint8_t> bytes = read_file(file());
  GetParam().change(bytes);
  write_file(file(), bytes);
  auto snapshot = load_records_snapshot(file());
  switch (GetParam().outcome) {
    case Degrade::NoSnapshot:
      ASSERT_TRUE(snapshot);
      EXPECT_FALSE(*snapshot);
      break;
    case Degrade::Failure:
      EXPECT_FALSE(snapshot);
      break;
    case Degrade::EpochZero:
      ASSERT_TRUE(snapshot && *snapshot);
      EXPECT_EQ((*snapshot)->wal_truncation_epoch, 0u);
      break;
    case Degrade::MetadataDropped:
      ASSERT_TRUE(snapshot && *snapshot);
      EXPECT_EQ((*snapshot)->metadata.size(), 1u);
      break;
  }
}

// The metadata section starts after ids and the deleted bitmap; its first JSON text is {"k":"v"}.
size_t find_text(const std::vector<uint8_t>& bytes, std::string_view text) {
  // Index of the first occurrence of text, or bytes.size() when absent.
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) - bytes.begin();
}

// Values above the reader's caps, a short file, a bad magic or version read as no snapshot; data
// ending inside an item, invalid UTF-8 or a corrupt bitmap fail; losing the final 8 bytes only
// zeroes the epoch; unparsable JSON drops just that entry.
const Degrade kDegrades[] = {
        Degrade{"ShortFile", [](std::vector<uint8_t>& b) { b.resize(7); }, Degrade::NoSnapshot},
        Degrade{"BadMagic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, Degrade::NoSnapshot},
        Degrade{"VersionOne", [](std::vector<uint8_t>& b) { store_le<uint32_t>(b, 4, 1); }, Degrade::NoSnapshot},
        Degrade{"CountAboveCap", [](std::vector<uint8_t>& b) { store_le<uint32_t>(b, 8, 100000001); },
                Degrade::NoSnapshot},
        Degrade{"IdAboveCap", [](std::vector<uint8_t>& b) { store_le<uint32_t>(b, 12, 65537); },
                Degrade::NoSnapshot},
        Degrade{"JsonAboveCap",
                [](std::vector<uint8_t>& b) { store_le<uint32_t>(b, find_text(b, "{\"k\"") - 4, 16777217); },
                Degrade::NoSnapshot},
        Degrade{"EndsInsideAnItem", [](std::vector<uint8_t>& b) { b.resize(20); }, Degrade::Failure},
        Degrade{"HugeCountOnShortFile",
                [](std::vector<uint8_t>& b) {
                  // A count under the cap on a file cut right after it, so the reader must fail on
                  // the missing items.
                  store_le<uint32_t>(b, 8, 99999999);
                  b.resize(12);
                },
                Degrade::Failure},
        Degrade{"InvalidUtf8Id", [](std::vector<uint8_t>& b) { b[16] = 0xFF; }, Degrade::Failure},
        Degrade{"InvalidBitmap",
                [](std::vector<uint8_t>& b) {
                  // The deleted bitmap follows the ids: "a" (4+1+4) and "bé" (4+3+4) bytes.
                  b[12 + 9 + 11 + 4] ^= 0xFF;
                },
                Degrade::Failure},
        Degrade{"EndsBeforeEpoch", [](std::vector<uint8_t>& b) { b.resize(b.size() - 8); }, Degrade::EpochZero},
        Degrade{"UnparsableJson", [](std::vector<uint8_t>& b) { b[find_text(b, "{\"k\"")] = '!'; },
                Degrade::MetadataDropped}};

// Each case is named by its name field in test output.
INSTANTIATE_TEST_SUITE_P(
    Cases, DegradeTest, ::testing::ValuesIn(kDegrades),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordsSnapshotTest, MissingFileIsNoSnapshot) {
  auto snapshot = load_records_snapshot(file());
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(*snapshot);
}

TEST_F(RecordsSnapshotTest, WriterRefusesWhatTheReaderTurnsAway) {
  PlainRecords r;
  // An id of 65537 bytes, the length IdAboveCap writes into a file; the writer must fail and
  // create no file.
  r.ids = {{std::string(65537, 'x'), 0}};
  EXPECT_FALSE(write_records_snapshot(file(), r, Roaring(), 0));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace vesk
