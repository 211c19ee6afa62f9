// Test helpers for the database file layer: a temporary directory per test, whole-file reads
// and writes, and a records view over plain containers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "format/records_source.h"

namespace vesk::testing {

class TempDirTest : public ::testing::Test {
 protected:
  // `in_memory`: prefer a memory-backed directory, for tests that write thousands of files and
  // would otherwise wait on the disk's syncs.
  explicit TempDirTest(bool in_memory = false) : in_memory_(in_memory) {}

  void SetUp() override {
    const bool shm = in_memory_ && std::filesystem::is_directory("/dev/shm");
    const std::filesystem::path root = shm ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (root / "vesk_file_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  bool in_memory_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Live records as plain lists: identifiers with slots, deleted slots, metadata by slot.
struct PlainRecords final : RecordsSource {
  std::vector<std::pair<std::string, uint32_t>> ids;
  Roaring deleted_slots;
  std::vector<std::pair<uint32_t, JsonValue>> metadata;

  uint64_t live_count() const override { return ids.size(); }
  const Roaring& deleted() const override { return deleted_slots; }
  void for_each_id(const std::function<void(std::string_view, uint32_t)>& visit) const override {
    for (const auto& [id, slot] : ids) visit(id, slot);
  }
  void for_each_metadata(
      const std::function<void(uint32_t, const JsonValue&)>& visit) const override {
    for (const auto& [slot, value] : metadata) visit(slot, value);
  }
};

}  // namespace vesk::testing
