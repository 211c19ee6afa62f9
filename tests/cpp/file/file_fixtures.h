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
#include "vesk/records_source.h"

namespace vesk::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk_file_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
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
