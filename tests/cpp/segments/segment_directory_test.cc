// The segment directory: a saved manager loads back with the same segments and answers; the
// manifest's format and lenient reading; the clean-up of a save; merge records completed or
// discarded at load; and a manager never keeping a file it cannot vouch for.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/json_text.h"
#include "segment_fixtures.h"
#include "vector/segments/background_merge.h"
#include "vector/segments/segment_directory.h"
#include "vector/segments/segment_manager.h"
#include "vector/segments/segment_manifest.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kExactEf = 1024;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A manager holding `count` vectors (seed `seed`, slots from `first_slot`) in frozen segments of
// `capacity` and a partly filled mutable segment; merging disabled unless asked for.
SegmentManager filled_manager(size_t count, size_t capacity, uint64_t seed,
                              uint32_t first_slot = 0, bool merging = false) {
  auto manager = SegmentManager::create(small_config(Metric::L2, capacity)).value();
  MergePolicy policy;
  policy.enabled = merging;
  manager.set_merge_policy(policy);
  const auto vectors = random_vectors(count, seed);
  for (uint32_t i = 0; i < count; ++i) {
    manager.insert_with_slot(vectors[i], first_slot + i).value();
  }
  return manager;
}

std::vector<std::vector<Hit>> answers(const SegmentManager& manager) {
  std::vector<std::vector<Hit>> all;
  for (const auto& query : random_vectors(10, 404)) {
    all.push_back(hits_of(manager.search(query, 10, 40).value()));
  }
  return all;
}

std::vector<uint64_t> frozen_ids(const SegmentManager& manager) {
  std::vector<uint64_t> ids;
  for (const auto& segment : manager.frozen_segments()) ids.push_back(segment->id());
  return ids;
}

TEST(SegmentDirectoryTest, SavedManagerLoadsWithTheSameSegmentsAndAnswers) {
  TempDir dir;
  auto manager = filled_manager(350, 100, 1);
  ASSERT_TRUE(manager.save(dir.path()));
  // The save froze the 50 vectors of the mutable segment.
  EXPECT_EQ(manager.frozen_count(), 4u);
  EXPECT_EQ(manager.mutable_len(), 0u);
  EXPECT_EQ(manager.generation(), 1u);

  auto loaded = SegmentManager::load_mmap(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(frozen_ids(*loaded), frozen_ids(manager));
  EXPECT_EQ(loaded->generation(), 1u);
  EXPECT_EQ(loaded->next_segment_id(), manager.next_segment_id());
  EXPECT_EQ(loaded->merge_policy().enabled, false);
  EXPECT_EQ(loaded->config().segment_capacity, 100u);
  EXPECT_EQ(loaded->mutable_len(), 0u);
  EXPECT_EQ(answers(*loaded), answers(manager));
}

TEST(SegmentDirectoryTest, EmptyManagerSavesAnEmptyListAndLoadsBackEmpty) {
  TempDir dir;
  auto manager = SegmentManager::create(small_config(Metric::L2, 100)).value();
  ASSERT_TRUE(manager.save(dir.path()));
  const std::string text = read_text(dir.path() / kManifestFile);
  EXPECT_NE(text.find("\"segment_ids\": []"), std::string::npos) << text;
  auto loaded = SegmentManager::load_mmap(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->frozen_count(), 0u);
  EXPECT_TRUE(loaded->is_empty());
}

TEST(SegmentDirectoryTest, ManifestIsPrettyPrintedWithSortedKeys) {
  SegmentManifest manifest{small_config(Metric::Cosine, 500), MergePolicy{}, 3, 9, {4, 7}};
  EXPECT_EQ(build_manifest(manifest),
            "{\n"
            "  \"dimensions\": 8,\n"
            "  \"distance_fn\": \"Cosine\",\n"
            "  \"generation\": 3,\n"
            "  \"merge_policy\": {\n"
            "    \"enabled\": true,\n"
            "    \"max_segments\": 8,\n"
            "    \"min_segments\": 2,\n"
            "    \"min_vectors\": 1000,\n"
            "    \"size_ratio_threshold\": 4.0\n"
            "  },\n"
            "  \"next_segment_id\": 9,\n"
            "  \"params\": {\n"
            "    \"ef_construction\": 64,\n"
            "    \"m\": 8,\n"
            "    \"max_level\": 8\n"
            "  },\n"
            "  \"quantization_mode\": \"none\",\n"
            "  \"segment_capacity\": 500,\n"
            "  \"segment_ids\": [\n"
            "    4,\n"
            "    7\n"
            "  ],\n"
            "  \"use_quantization\": false,\n"
            "  \"version\": 1\n"
            "}");
  MergePolicy odd;
  odd.size_ratio_threshold = std::numeric_limits<float>::infinity();
  manifest.merge_policy = odd;
  EXPECT_NE(build_manifest(manifest).find("\"size_ratio_threshold\": null"), std::string::npos);
}

struct ManifestCase {
  const char* text;
  Metric metric;
  bool quantization;
  uint8_t max_level;
};

TEST(SegmentDirectoryTest, ManifestReadingTakesDefaultsForOddMembers) {
  const ManifestCase cases[] = {
      {R"({"quantization_mode": "none", "use_quantization": true})", Metric::L2, true, 8},
      {R"({"quantization_mode": "sq8", "use_quantization": false})", Metric::L2, true, 8},
      {R"({"distance_fn": "NegativeDotProduct"})", Metric::InnerProduct, false, 8},
      {R"({"distance_fn": "Manhattan"})", Metric::L2, false, 8},
      {R"({"distance_fn": 1})", Metric::L2, false, 8},
      {R"({"params": {"max_level": 264}})", Metric::L2, false, 8},
      {R"({"params": {"max_level": 5}, "distance_fn": "Cosine"})", Metric::Cosine, false, 5},
      {R"([1, 2])", Metric::L2, false, 8},
  };
  for (const ManifestCase& c : cases) {
    const SegmentConfig config = parse_config(parse_json_text(c.text).value());
    EXPECT_EQ(config.distance_fn, c.metric) << c.text;
    EXPECT_EQ(config.quantization, c.quantization) << c.text;
    EXPECT_EQ(config.params.max_level, c.max_level) << c.text;
  }
  const auto defaults = parse_manifest(parse_json_text(
      R"({"segment_ids": [3, "x", -1, 5], "merge_policy": {"min_vectors": "many",
          "size_ratio_threshold": 2}})").value());
  EXPECT_EQ(defaults.config.dimensions, 128u);
  EXPECT_EQ(defaults.config.params.m, 16u);
  EXPECT_EQ(defaults.config.segment_capacity, 100000u);
  EXPECT_EQ(defaults.segment_ids, (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(defaults.merge_policy.min_vectors, 1000u);
  EXPECT_EQ(defaults.merge_policy.size_ratio_threshold, 2.0f);
}

TEST(SegmentDirectoryTest, SaveRemovesStaleSegmentFilesAndTemporariesOnly) {
  TempDir dir;
  for (const char* name : {"segment_12.bin", "segment_+13.bin", "segment_x.bin", "segment_.bin",
                           "notes.txt", "pending_merge.meta.tmp", "segment_3.bin.tmp",
                           "manifest.json.tmp"}) {
    write_text(dir.path() / name, "old");
  }
  auto manager = filled_manager(250, 100, 2);
  ASSERT_TRUE(manager.save(dir.path()));
  for (const char* gone : {"segment_12.bin", "segment_+13.bin", "segment_3.bin.tmp",
                           "manifest.json.tmp"}) {
    EXPECT_FALSE(fs::exists(dir.path() / gone)) << gone;
  }
  for (const char* kept : {"segment_x.bin", "segment_.bin", "notes.txt", "pending_merge.meta.tmp",
                           "segment_0.bin", "segment_1.bin", "segment_2.bin", "manifest.json"}) {
    EXPECT_TRUE(fs::exists(dir.path() / kept)) << kept;
  }
}

TEST(SegmentDirectoryTest, SecondSaveWritesNoSegmentFile) {
  TempDir dir;
  auto manager = filled_manager(200, 100, 3);
  ASSERT_TRUE(manager.save(dir.path()));
  const auto written = fs::last_write_time(dir.path() / "segment_0.bin");
  // Marks the file: a rewrite would replace it.
  fs::permissions(dir.path() / "segment_0.bin", fs::perms::owner_exec, fs::perm_options::add);
  ASSERT_TRUE(manager.save(dir.path()));
  EXPECT_EQ(manager.generation(), 2u);
  EXPECT_EQ(fs::last_write_time(dir.path() / "segment_0.bin"), written);
  EXPECT_NE(fs::status(dir.path() / "segment_0.bin").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_NE(read_text(dir.path() / kManifestFile).find("\"generation\": 2"), std::string::npos);
}

// Whether saving again would write anything new: cleared by a save or a load, set by every
// change of the segments.
TEST(SegmentDirectoryTest, ChangedSinceSaveFollowsTheSegments) {
  TempDir dir;
  auto manager = filled_manager(150, 100, 5);
  EXPECT_TRUE(manager.changed_since_save());
  ASSERT_TRUE(manager.save(dir.path()));
  EXPECT_FALSE(manager.changed_since_save());
  EXPECT_FALSE(SegmentManager::load_mmap(dir.path())->changed_since_save());
  manager.insert_with_slot(random_vectors(1, 6)[0], 500).value();
  EXPECT_TRUE(manager.changed_since_save());
  ASSERT_TRUE(manager.save(dir.path()));
  ASSERT_EQ(manager.merge_all_frozen().value(), 151u);
  EXPECT_TRUE(manager.changed_since_save());
}

// A manager built afresh numbers its segments from 0 again; a file of the same name left by
// an earlier manager holds other records and must not pass for the new segment.
TEST(SegmentDirectoryTest, FileOfAnotherManagerIsRewrittenNotKept) {
  TempDir dir;
  auto earlier = filled_manager(200, 100, 4, /*first_slot=*/0);
  ASSERT_TRUE(earlier.save(dir.path()));
  auto fresh = filled_manager(200, 100, 5, /*first_slot=*/7000);
  ASSERT_TRUE(fresh.save(dir.path()));
  ASSERT_EQ(frozen_ids(fresh), frozen_ids(earlier));
  auto loaded = SegmentManager::load_mmap(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(answers(*loaded), answers(fresh));
  // A manager read from the directory trusts the files it read.
  const auto written = fs::last_write_time(dir.path() / "segment_0.bin");
  ASSERT_TRUE(loaded->save(dir.path()));
  EXPECT_EQ(fs::last_write_time(dir.path() / "segment_0.bin"), written);
}

TEST(SegmentDirectoryTest, LoadFailsOnMissingOrDamagedParts) {
  TempDir dir;
  EXPECT_NE(SegmentManager::load_mmap(dir.path()).error().display().find(
                "Failed to read manifest: "),
            std::string::npos);
  write_text(dir.path() / kManifestFile, "{not json");
  EXPECT_NE(SegmentManager::load_mmap(dir.path()).error().display().find(
                "Failed to parse manifest: "),
            std::string::npos);
  auto manager = filled_manager(200, 100, 6);
  ASSERT_TRUE(manager.save(dir.path()));
  fs::remove(dir.path() / "segment_1.bin");
  EXPECT_FALSE(SegmentManager::load_mmap(dir.path()));
  // A file holding another segment than its name says is refused too.
  fs::copy_file(dir.path() / "segment_0.bin", dir.path() / "segment_1.bin");
  EXPECT_NE(SegmentManager::load_mmap(dir.path()).error().display().find("holds segment 0"),
            std::string::npos);
}

// Two saved segments 0 and 1 and, beside them, their merge (id 2) with its record, as the merge
// thread leaves them when the process stops before the merge is installed.
class PendingMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.emplace(filled_manager(200, 100, 8));
    ASSERT_TRUE(manager_->save(dir_.path()));
    const auto sources = manager_->frozen_segments();
    auto merged = merge_frozen_segments(sources, manager_->config(), 2).value();
    ASSERT_TRUE(persist_merged_segment(dir_.path(), merged, sources));
    merged_.emplace(std::move(merged));
  }
  fs::path record() const { return dir_.path() / kPendingMergeFile; }

  TempDir dir_;
  std::optional<SegmentManager> manager_;
  std::optional<FrozenSegment> merged_;
};

TEST_F(PendingMergeTest, MatchingRecordCompletesTheMergeAtLoad) {
  EXPECT_NE(read_text(record()).find("\"total_vectors\": 200"), std::string::npos);
  auto loaded = SegmentManager::load_mmap(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(frozen_ids(*loaded), std::vector<uint64_t>{2});
  EXPECT_EQ(loaded->next_segment_id(), 3u);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(loaded->changed_since_save());  // the manifest still lists the sources
  std::vector<std::vector<Hit>> expected;
  for (const auto& query : random_vectors(10, 404)) {
    expected.push_back(hits_of(merged_->search(query, 10, 40)));
  }
  EXPECT_EQ(answers(*loaded), expected);
  // The sources' files go with the next save; the merged segment's file is kept.
  ASSERT_TRUE(loaded->save(dir_.path()));
  EXPECT_FALSE(fs::exists(dir_.path() / "segment_0.bin"));
  EXPECT_TRUE(fs::exists(dir_.path() / "segment_2.bin"));
}

// A merge takes a run of segments: one saved behind its sources while it ran stays beside it.
TEST_F(PendingMergeTest, SegmentSavedBehindTheSourcesStaysBesideTheMerge) {
  manager_->insert_with_slot(random_vectors(1, 9)[0], 999).value();
  ASSERT_TRUE(manager_->save(dir_.path()));  // segment 2 behind the sources 0 and 1
  // The merge of 0 and 1 as the merge thread leaves it, under an id no segment has.
  const auto sources = manager_->frozen_segments().first(2);
  const auto merged = merge_frozen_segments(sources, manager_->config(), 9).value();
  ASSERT_TRUE(persist_merged_segment(dir_.path(), merged, sources));

  auto loaded = SegmentManager::load_mmap(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(frozen_ids(*loaded), (std::vector<uint64_t>{9, 2}));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(PendingMergeTest, RecordThatNoLongerFitsIsDeletedWithTheMergedFile) {
  // The record counts other vectors than its sources hold.
  const std::string record_text = read_text(record());
  write_text(record(), std::string(record_text).replace(record_text.find("\"total_vectors\": 200"),
                                                        20, "\"total_vectors\": 201"));
  auto loaded = SegmentManager::load_mmap(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(frozen_ids(*loaded), (std::vector<uint64_t>{0, 1}));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(dir_.path() / "segment_2.bin"));
}

TEST_F(PendingMergeTest, UnreadableRecordOrMergedFileLeavesTheSources) {
  write_text(dir_.path() / "segment_2.bin", "not a segment");
  auto loaded = SegmentManager::load_mmap(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(frozen_ids(*loaded), (std::vector<uint64_t>{0, 1}));
  EXPECT_FALSE(fs::exists(record()));

  write_text(record(), "{broken");
  loaded = SegmentManager::load_mmap(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(frozen_ids(*loaded), (std::vector<uint64_t>{0, 1}));
  EXPECT_FALSE(fs::exists(record()));
}

TEST(SegmentDirectoryTest, MergeThreadWritesTheMergedSegmentAndItsRecord) {
  TempDir dir;
  auto manager = SegmentManager::create(small_config(Metric::L2, 100)).value();
  manager.set_pending_merge_dir(dir.path());
  MergePolicy policy;
  policy.enabled = false;
  manager.set_merge_policy(policy);
  const auto vectors = random_vectors(200, 10);
  for (uint32_t i = 0; i < 200; ++i) manager.insert_with_slot(vectors[i], i).value();
  ASSERT_TRUE(manager.save(dir.path()));  // segments 0 and 1
  policy.enabled = true;
  policy.min_vectors = 200;
  manager.set_merge_policy(policy);
  ASSERT_TRUE(manager.freeze_mutable());  // nothing to freeze; starts merging 0 and 1 as 2
  ASSERT_TRUE(manager.merge_running());
  while (!manager.merge_finished()) std::this_thread::yield();
  // Finished but not installed: the state a crash at this point leaves on disk.
  EXPECT_TRUE(fs::exists(dir.path() / "segment_2.bin"));
  EXPECT_TRUE(fs::exists(dir.path() / kPendingMergeFile));
  auto loaded = SegmentManager::load_mmap(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(frozen_ids(*loaded), std::vector<uint64_t>{2});

  manager.drain_pending_merge();
  EXPECT_FALSE(fs::exists(dir.path() / kPendingMergeFile));
  EXPECT_EQ(answers(*loaded), answers(manager));
  // The installed merge's file is its own: the next save keeps it.
  const auto written = fs::last_write_time(dir.path() / "segment_2.bin");
  ASSERT_TRUE(manager.save(dir.path()));
  EXPECT_EQ(fs::last_write_time(dir.path() / "segment_2.bin"), written);
}

}  // namespace
}  // namespace vesk::testing
