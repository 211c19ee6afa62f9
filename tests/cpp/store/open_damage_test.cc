// Damage found at open is recovered around as before, and recorded: every finding names its file
// and how many logged writes it cost. A sound store, and one whose log ends in a torn append
// (never acknowledged), report nothing; a vectors file too short for its records fails the open.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format/wal_entry.h"
#include "vector/store/vector_store.h"
#include "store_directory_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::vector<float> vec(int i) { return {float(i), 1.0f, float(i % 3), 2.0f}; }

// The bytes of one logged single insert of a one-character id without metadata.
size_t insert_entry_size() {
  return WalEntryHeader::kSize + WalEntry::insert_node("a", vec(0), "")->data.size();
}

void flip(const std::string& file, size_t offset, uint8_t bits) {
  std::vector<uint8_t> bytes = read_file(file);
  bytes.at(offset) ^= bits;
  write_file(file, bytes);
}

void append(const std::string& file, const std::vector<uint8_t>& more) {
  std::vector<uint8_t> bytes = read_file(file);
  bytes.insert(bytes.end(), more.begin(), more.end());
  write_file(file, bytes);
}

struct DamageCase {
  const char* name;
  // A light checkpoint after the first logged writes, then two more ("d" set, "r1" deleted).
  bool light_checkpoint;
  std::function<void(const std::string& base)> damage;
  std::optional<DamageKind> kind;  // nothing: no damage reported
  const char* file_suffix;
  uint64_t entries;
  std::vector<std::string> ids;  // sorted, after the reopen
};

class OpenDamageTest : public testing::StoreDirectoryTest,
                       public ::testing::WithParamInterface<DamageCase> {};

// Four flushed records, then logged: set a, b, c, delete r0 (the log's entries in that order).
TEST_P(OpenDamageTest, IsRecordedWithItsFileAndCount) {
  const DamageCase& c = GetParam();
  {
    auto store = VectorStore::open(base_);
    ASSERT_TRUE(store);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store->set("r" + std::to_string(i), vec(i), {}));
    ASSERT_TRUE(store->flush());
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->set(id, vec(5), {}));
    ASSERT_EQ(*store->delete_batch(std::vector<std::string>{"r0"}), 1u);
    if (c.light_checkpoint) {
      ASSERT_TRUE(store->checkpoint_wal());
      ASSERT_TRUE(store->set("d", vec(6), {}));
      ASSERT_EQ(*store->delete_batch(std::vector<std::string>{"r1"}), 1u);
    }
  }  // a crash: nothing more is written
  c.damage(base_);
  auto store = VectorStore::open(base_);
  ASSERT_TRUE(store) << store.error().message();
  std::vector<std::string> ids = store->ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, c.ids);
  const std::vector<OpenDamage>& damage = store->open_damage();
  if (!c.kind) {
    EXPECT_TRUE(damage.empty()) << damage.front().message();
    return;
  }
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_EQ(damage[0].kind, *c.kind);
  EXPECT_EQ(damage[0].file, base_ + c.file_suffix);
  EXPECT_EQ(damage[0].entries, c.entries);
  EXPECT_EQ(store->info().open_damage.size(), 1u);
}

const size_t kEntry = insert_entry_size();

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenDamageTest,
    ::testing::Values(
        DamageCase{"Sound", false, [](const std::string&) {}, std::nullopt, "", 0,
                   {"a", "b", "c", "r1", "r2", "r3"}},
        // A crash in the middle of an append: the torn entry was never acknowledged.
        DamageCase{"TornAppend", false,
                   [](const std::string& base) {
                     std::vector<uint8_t> torn = read_file(base + ".wal");
                     torn.resize(kEntry - 3);
                     append(base + ".wal", torn);
                   },
                   std::nullopt, "", 0, {"a", "b", "c", "r1", "r2", "r3"}},
        DamageCase{"FlippedPayloadBit", false,
                   [](const std::string& base) {
                     flip(base + ".wal", kEntry + WalEntryHeader::kSize + 4, 0x01);
                   },
                   DamageKind::LogEntriesSkipped, ".wal", 1, {"a", "c", "r1", "r2", "r3"}},
        // "a"'s length now reaches past the end: it and all three entries after it are lost,
        // the delete of r0 with them.
        DamageCase{"FlippedLengthByte", false,
                   [](const std::string& base) { flip(base + ".wal", 14, 0x01); },
                   DamageKind::LogEntriesCutOff, ".wal", 4, {"r0", "r1", "r2", "r3"}},
        // "a"'s length now covers "b" too, which the reader steps over.
        DamageCase{"LengthCoveringTheNextEntry", false,
                   [](const std::string& base) {
                     std::vector<uint8_t> bytes = read_file(base + ".wal");
                     bytes[12] = static_cast<uint8_t>(bytes[12] + kEntry);
                     write_file(base + ".wal", bytes);
                   },
                   DamageKind::LogEntriesSkipped, ".wal", 2, {"c", "r1", "r2", "r3"}},
        // Without its meta file the log's epoch reads 0: its entries after the records snapshot
        // are not replayed (r1 is back, d is missing).
        DamageCase{"MetaFileGrownByOneByte", true,
                   [](const std::string& base) { append(base + ".wal.meta", {0}); },
                   DamageKind::LogEntriesNotReplayed, ".wal.meta", 2,
                   {"a", "b", "c", "r1", "r2", "r3"}},
        // The state of the light checkpoint is lost: the flushed records and the later log.
        DamageCase{"RecordsSnapshotDamaged", true,
                   [](const std::string& base) { flip(base + ".records", 0, 0xFF); },
                   DamageKind::RecordsSnapshotIgnored, ".records", 0, {"d", "r0", "r2", "r3"}}),
    [](const auto& info) { return std::string(info.param.name); });

class VectorsFileTest : public testing::StoreDirectoryTest {};

TEST_F(VectorsFileTest, ShorterThanItsRecordsNeedFailsTheOpen) {
  {
    auto store = VectorStore::open(base_);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store->set("r" + std::to_string(i), vec(i), {}));
    ASSERT_TRUE(store->flush());
  }
  const std::string vectors = base_ + ".vecs";
  fs::resize_file(vectors, fs::file_size(vectors) - 1);
  auto store = VectorStore::open(base_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code(), ErrorCode::Corruption);
  EXPECT_EQ(store.error().message(),
            "The vectors file " + vectors + " holds 63 bytes, fewer than the 64 its records need");
}

}  // namespace
}  // namespace vesk
