// A persistent store's vector index across a reopen: mapped from the segment directory when the
// directory belongs with the records, rebuilt from the records otherwise - including every state
// a crash during a save or a background merge leaves. A reopened store answers as before either
// way; "loaded" below is told from "rebuilt" by the frozen segments (a rebuild builds a single
// mutable segment).
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "vector/store/vector_store.h"
#include "store_directory_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr size_t kDims = 16;

std::vector<float> vector_of(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> v(kDims);
  for (float& x : v) x = value(rng);
  return v;
}

std::vector<StoredItem> items(int first, int count, uint64_t seed_base = 0) {
  std::vector<StoredItem> batch;
  for (int i = first; i < first + count; ++i) {
    batch.push_back({"v" + std::to_string(i), vector_of(seed_base + i), JsonValue::empty_object()});
  }
  return batch;
}

// Identifier and distance bits of every hit of a fixed set of queries.
std::vector<std::string> answers(const VectorStore& store) {
  std::vector<std::string> out;
  for (uint64_t q = 0; q < 12; ++q) {
    auto results = store.search_with_options(vector_of(90'000 + q), 10, SearchOptions{});
    EXPECT_TRUE(results);
    for (const SearchResult& r : *results) {
      out.push_back(r.id + "@" + std::to_string(std::bit_cast<uint32_t>(r.distance)));
    }
  }
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class SegmentPersistenceTest : public testing::StoreDirectoryTest {
 protected:
  VectorStore open() {
    auto store = VectorStore::open(base_);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
  fs::path segments() const { return base_ + ".segments"; }
  size_t frozen(const VectorStore& store) const { return store.segments()->frozen_count(); }
};

TEST_F(SegmentPersistenceTest, FrozenAndMergedSegmentsReopenMappedWithIdenticalAnswers) {
  std::vector<std::string> before;
  std::vector<uint64_t> ids;
  {
    VectorStore store = open();
    ASSERT_TRUE(store.set_batch(items(0, 200)));
    ASSERT_TRUE(store.flush());  // segment 0: 200
    for (auto& item : items(200, 40)) ASSERT_TRUE(store.set(item.id, item.vector, std::nullopt));
    // Segment 1 (40) is frozen by the save; 200 / 40 exceeds the size ratio, so segments 0 and
    // 1 are merged into segment 2 in the background while the save goes on.
    ASSERT_TRUE(store.flush());
    for (auto& item : items(240, 60)) ASSERT_TRUE(store.set(item.id, item.vector, std::nullopt));
    // The merge is installed, segment 3 (60) frozen; 240 / 60 does not ask for another merge.
    ASSERT_TRUE(store.flush());
    ASSERT_FALSE(store.segments()->merge_running());
    for (const auto& segment : store.segments()->frozen_segments()) ids.push_back(segment->id());
    ASSERT_EQ(ids, (std::vector<uint64_t>{2, 3}));
    before = answers(store);
  }
  VectorStore store = open();
  ASSERT_EQ(store.len(), 300u);
  std::vector<uint64_t> reopened;
  for (const auto& segment : store.segments()->frozen_segments()) reopened.push_back(segment->id());
  EXPECT_EQ(reopened, ids);
  EXPECT_EQ(store.segments()->mutable_len(), 0u);
  EXPECT_EQ(answers(store), before);
}

// How the directory and the log are left before the reopen, and whether the reopen may use the
// segments.
struct OpenCase {
  const char* name;
  std::function<void(SegmentPersistenceTest&, VectorStore&)> after_flush;  // store still open
  std::function<void(const fs::path& segments)> on_disk;                   // after the crash
  bool loaded;
};

const OpenCase kOpenCases[] = {
    {"Untouched", nullptr, nullptr, true},
    {"LoggedInsertsJoinTheLoadedSegments",
     [](auto&, VectorStore& store) {
       for (auto& item : items(300, 5)) ASSERT_TRUE(store.set(item.id, item.vector, std::nullopt));
     },
     nullptr, true},
    {"LoggedDeleteKeepsTheSegments",
     [](auto&, VectorStore& store) {
       const std::string ids[] = {"v3"};
       ASSERT_TRUE(store.delete_batch(ids));
     },
     nullptr, true},
    {"ManifestAheadOfTheDatabaseFileRebuilds", nullptr,
     [](const fs::path& segments) {
       std::string text = read_text(segments / "manifest.json");
       const size_t at = text.find("\"generation\": ") + 14;
       text.replace(at, 1, "9");
       write_text(segments / "manifest.json", text);
     },
     false},
    {"NoDirectoryRebuilds", nullptr, [](const fs::path& segments) { fs::remove_all(segments); },
     false},
    {"ListedSegmentMissingRebuilds", nullptr,
     [](const fs::path& segments) { fs::remove(segments / "segment_1.bin"); }, false},
    {"DamagedSegmentRebuilds", nullptr,
     [](const fs::path& segments) {
       std::fstream file(segments / "segment_0.bin", std::ios::in | std::ios::out | std::ios::binary);
       file.seekp(0);
       file.write("XXXX", 4);
     },
     false},
    {"TruncatedSegmentRebuilds", nullptr,
     [](const fs::path& segments) { fs::resize_file(segments / "segment_1.bin", 1000); }, false},
    {"DamagedManifestRebuilds", nullptr,
     [](const fs::path& segments) { write_text(segments / "manifest.json", "{\"segment_ids\": ["); },
     false},
    {"LeftoverTemporariesAndUnlistedMergeAreIgnored", nullptr,
     [](const fs::path& segments) {
       write_text(segments / "manifest.json.tmp", "{partial");
       write_text(segments / "segment_7.bin.tmp", "partial");
       fs::copy_file(segments / "segment_0.bin", segments / "segment_9.bin");
     },
     true},
};

class ReopenCases : public SegmentPersistenceTest,
                    public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ReopenCases, UsesTheSegmentsExactlyWhenTheyFit) {
  const OpenCase& c = GetParam();
  {
    VectorStore store = open();
    ASSERT_TRUE(store.set_batch(items(0, 200)));
    ASSERT_TRUE(store.flush());
    for (auto& item : items(200, 100)) ASSERT_TRUE(store.set(item.id, item.vector, std::nullopt));
    ASSERT_TRUE(store.flush());
    store.finish_background_merge();
    if (c.after_flush) c.after_flush(*this, store);
  }  // dropped without a flush: a crash
  if (c.on_disk) c.on_disk(segments());
  {
    VectorStore store = open();
    EXPECT_EQ(frozen(store) > 0, c.loaded);
    // Every live record is found by its own vector, wherever the index came from.
    for (int i = 0; i < 305; i += 7) {
      const std::string id = "v" + std::to_string(i);
      if (!store.contains(id)) continue;
      auto hits = store.search_with_options(vector_of(i), 1, SearchOptions{});
      ASSERT_TRUE(hits);
      ASSERT_EQ(hits->size(), 1u);
      EXPECT_EQ((*hits)[0].id, id);
    }
    // The next save clears what the crash left, and its segments serve the next open.
    ASSERT_TRUE(store.flush());
    for (const char* gone : {"manifest.json.tmp", "segment_7.bin.tmp", "segment_9.bin"}) {
      EXPECT_FALSE(fs::exists(segments() / gone)) << gone;
    }
  }
  EXPECT_GT(frozen(open()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReopenCases, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Compaction keeps the graphs and renumbers their nodes; the segment left with dropped nodes only
// goes, and the reopen maps the renumbered graph as saved, without rebuilding it.
TEST_F(SegmentPersistenceTest, GraphRenumberedByCompactionReopensAsSaved) {
  std::vector<std::string> before;
  uint64_t saved_id = 0;
  {
    VectorStore store = open();
    ASSERT_TRUE(store.set_batch(items(0, 200)));
    ASSERT_TRUE(store.flush());  // one segment over the first vectors
    // Every record replaced: half the slots are dead, so the flush compacts.
    for (auto& item : items(0, 200, /*seed_base=*/5000)) {
      ASSERT_TRUE(store.set(item.id, item.vector, std::nullopt));
    }
    ASSERT_TRUE(store.flush());
    ASSERT_EQ(frozen(store), 1u);
    EXPECT_EQ(store.segments()->dropped_count(), 0u);
    EXPECT_EQ(store.segments()->generation(), 2u);
    saved_id = store.segments()->frozen_segments()[0]->id();
    before = answers(store);
  }
  VectorStore store = open();
  ASSERT_EQ(frozen(store), 1u);
  EXPECT_EQ(store.segments()->frozen_segments()[0]->id(), saved_id);
  EXPECT_EQ(answers(store), before);
  auto hit = store.search_with_options(vector_of(5000 + 17), 1, SearchOptions{});
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)[0].id, "v17");
  EXPECT_EQ((*hit)[0].distance, 0.0f);
}

}  // namespace
}  // namespace vesk
