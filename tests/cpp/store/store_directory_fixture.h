// Test fixture for persistent stores: a fresh directory per test, memory-backed where the
// machine has one (logged writes sync the log, and thousands of them stay quick there), with the
// store's base path "db" inside it.
#pragma once

#include <string>

#include "../format/file_fixtures.h"

namespace vesk::testing {

class StoreDirectoryTest : public TempDirTest {
 protected:
  StoreDirectoryTest() : TempDirTest(/*in_memory=*/true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    base_ = path("db");
  }

  std::string base_;
};

}  // namespace vesk::testing
