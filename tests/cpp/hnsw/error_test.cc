// Display texts of HNSWError, its crossing into the store's Error and back, and the parameter
// validation rules.

#include <gtest/gtest.h>

#include "vector/hnsw/error.h"
#include "vector/hnsw/error_conversion.h"
#include "vector/hnsw/index/hnsw_index.h"
#include "vector/hnsw/types.h"

namespace vesk {
namespace {

TEST(HNSWErrorTest, DisplayTexts) {
  const std::pair<HNSWError, std::string> cases[] = {
      {HNSWError::DimensionMismatch{3, 4}, "Dimension mismatch: expected 3, got 4"},
      {HNSWError::VectorNotFound{7}, "Vector not found: id 7"},
      {HNSWError::NodeNotFound{8}, "Node not found: id 8"},
      {HNSWError::InvalidLevel{9, 8}, "Invalid level: 9 exceeds max_levels 8"},
      {HNSWError::EmptyIndex{}, "Index is empty (no entry point)"},
      {HNSWError::InvalidSearchParams{0, 10},
       "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k"},
      {HNSWError::InvalidVector{}, "Vector contains invalid values (NaN or Infinity)"},
      {HNSWError::InvalidBatchSize{0}, "Invalid batch size: 0. Must be > 0 and < max_elements"},
      {HNSWError::Storage{"x"}, "Storage error: x"},
      {HNSWError::Serialization{"bad tag"}, "Serialization error: bad tag"},
      {HNSWError::Io{"denied"}, "IO error: denied"},
      {HNSWError::InvalidParams{"M must be greater than 0"},
       "Invalid parameters: M must be greater than 0"},
      {HNSWError::Internal{"oops"}, "Internal error: oops. This is a bug, please report it."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // Internal is the thirteenth alternative in the variant; this fixes its position.
  EXPECT_EQ(HNSWError(HNSWError::Internal{""}).variant().index(), 12u);
}

TEST(HNSWErrorTest, BecomesAStoreErrorWithTheCodeOfItsVariant) {
  const std::pair<HNSWError, ErrorCode> cases[] = {
      {HNSWError::DimensionMismatch{3, 4}, ErrorCode::InvalidArgument},
      {HNSWError::VectorNotFound{7}, ErrorCode::NotFound},
      {HNSWError::NodeNotFound{8}, ErrorCode::NotFound},
      {HNSWError::InvalidLevel{9, 8}, ErrorCode::InvalidArgument},
      {HNSWError::EmptyIndex{}, ErrorCode::Internal},
      {HNSWError::InvalidSearchParams{0, 10}, ErrorCode::InvalidArgument},
      {HNSWError::InvalidVector{}, ErrorCode::InvalidArgument},
      {HNSWError::InvalidBatchSize{0}, ErrorCode::InvalidArgument},
      {HNSWError::Storage{"x"}, ErrorCode::Corruption},
      {HNSWError::Storage{"x", ErrorCode::Io}, ErrorCode::Io},
      {HNSWError::Serialization{"bad tag"}, ErrorCode::Corruption},
      {HNSWError::Io{"denied"}, ErrorCode::Io},
      {HNSWError::InvalidParams{"M must be greater than 0"}, ErrorCode::InvalidArgument},
      {HNSWError::Internal{"oops"}, ErrorCode::Internal},
  };
  for (const auto& [error, code] : cases) {
    // The prefix goes in front of the display text, and the code comes from the variant.
    const Error converted = to_error(error, "Search failed: ");
    EXPECT_EQ(converted.code(), code) << error.display();
    EXPECT_EQ(converted.message(), "Search failed: " + error.display());
  }
  // Without a prefix the message is the display text alone.
  EXPECT_EQ(to_error(HNSWError::EmptyIndex{}).message(), "Index is empty (no entry point)");
}

TEST(HNSWErrorTest, StorageFailuresKeepTheirCodeInsideTheGraphLayer) {
  const Error denied(ErrorCode::Io, "Permission denied (os error 13): seg.bin");
  // storage_error keeps the Error's code inside the Storage variant and adds the prefix to its
  // message.
  const HNSWError wrapped = storage_error(denied, "Failed to rename segment file: ");
  EXPECT_EQ(wrapped.display(),
            "Storage error: Failed to rename segment file: " + denied.message());
  EXPECT_EQ(to_error(wrapped).code(), ErrorCode::Io);
  // io_error produces the Io variant, whose display adds "IO error: ".
  EXPECT_EQ(to_error(io_error(denied)).message(), "IO error: " + denied.message());
}

TEST(HNSWParamsTest, ValidateReportsTheFirstBrokenRule) {
  // Default parameters pass validation.
  EXPECT_FALSE(HNSWParams{}.validate().has_value());
  HNSWParams p;
  p.m = 0;
  p.ef_construction = 0;
  p.ml = 0;
  p.max_level = 0;
  // The rules are checked in order: M, then ef_construction >= M, then ml, then max_level. Each
  // assignment below repairs one rule so the next one shows.
  EXPECT_EQ(p.validate(), "M must be greater than 0");
  p.m = 16;
  EXPECT_EQ(p.validate(), "ef_construction must be >= M");
  p.ef_construction = 16;
  EXPECT_EQ(p.validate(), "ml must be greater than 0");
  p.ml = 0.5f;
  EXPECT_EQ(p.validate(), "max_level must be greater than 0");
  p.max_level = 1;
  EXPECT_FALSE(p.validate().has_value());
  // Level 0 gets twice M (16 → 32), and higher levels get M itself.
  EXPECT_EQ(p.m_for_level(0), 32u);
  EXPECT_EQ(p.m_for_level(3), 16u);
}

TEST(HNSWParamsTest, AnMTheNodeRecordsCannotHoldIsRefusedNotFatal) {
  HNSWParams p;
  p.m = 32768;
  // ef_construction is raised so that the ef_construction >= M rule is not the one that fails.
  p.ef_construction = 100000;
  EXPECT_EQ(p.validate(), "M must be at most 32767");
  // create returns the validation error instead of building an index.
  auto index = HNSWIndex::create(4, p, Metric::L2, false);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().display(), "Invalid parameters: M must be at most 32767");
  p.m = 32767;
  // 32767 itself is accepted.
  EXPECT_FALSE(p.validate().has_value());
}

}  // namespace
}  // namespace vesk
