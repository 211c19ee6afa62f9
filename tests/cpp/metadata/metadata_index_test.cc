/*
 * Checks MetadataIndex and its per-field indexes: which JSON values get indexed, how the first
 * value fixes a field's kind, how equal numbers share a key, numeric ranges, and how insert,
 * replace, update and delete keep bitmaps in step with records. Each field is a FieldIndex of one
 * kind (keyword, boolean or numeric). It is reached through get() and typed accessors that give
 * null for other kinds, and slots_of lists a bitmap's slots.
 */
#include "vector/metadata/metadata_index.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_json.h"

namespace vesk {
namespace {

using testing::json;

// A null bitmap, as get gives for an unknown term, yields an empty list.
std::vector<uint32_t> slots_of(const Roaring* bitmap) {
  std::vector<uint32_t> slots;
  if (bitmap != nullptr) {
    for (uint32_t slot : *bitmap) slots.push_back(slot);
  }
  return slots;
}

TEST(MetadataIndex, IndexesTopLevelScalarsOnly) {
  MetadataIndex index;
  // Nested objects, arrays and null are skipped, as is metadata that is itself an array, so no
  // field appears.
  index.index_json(0, json(R"({"a": {"b": 1}, "c": [1, 2], "d": null})"));
  index.index_json(1, json(R"([{"x": 1}])"));
  EXPECT_TRUE(index.fields().empty());

  index.index_json(2, json(R"({"s": "Red Car", "b": false, "n": -2})"));
  ASSERT_NE(index.get("s"), nullptr);
  // Terms match exactly, so "red car" finds nothing.
  EXPECT_EQ(slots_of(index.get("s")->keyword()->get("Red Car")), std::vector<uint32_t>{2});
  EXPECT_EQ(index.get("s")->keyword()->get("red car"), nullptr);
  EXPECT_EQ(slots_of(&index.get("b")->boolean()->docs(false)), std::vector<uint32_t>{2});
  EXPECT_EQ(slots_of(index.get("n")->numeric()->get_eq(-2.0)), std::vector<uint32_t>{2});
}

TEST(MetadataIndex, FirstIndexableKindFixesTheField) {
  MetadataIndex index;
  // null creates nothing. 5 fixes x as numeric, after which the string and boolean values are
  // ignored, leaving one entry.
  index.index_json(0, json(R"({"x": null})"));
  index.index_json(1, json(R"({"x": 5})"));
  index.index_json(2, json(R"({"x": "5"})"));
  index.index_json(3, json(R"({"x": true})"));
  const FieldIndex* field = index.get("x");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->kind(), FieldIndex::Kind::Numeric);
  EXPECT_EQ(field->numeric()->entries().size(), 1u);
  // Typed accessors give null when the field exists with another kind.
  EXPECT_EQ(index.keyword_index("x"), nullptr);
  EXPECT_EQ(index.boolean_index("x"), nullptr);
  EXPECT_NE(index.numeric_index("x"), nullptr);
}

TEST(MetadataIndex, EqualNumbersShareOneKey) {
  MetadataIndex index;
  // 1 equals 1.0 and -0.0 equals 0 as doubles, so four records give two keys.
  index.index_json(0, json(R"({"x": 1})"));
  index.index_json(1, json(R"({"x": 1.0})"));
  index.index_json(2, json(R"({"x": -0.0})"));
  index.index_json(3, json(R"({"x": 0})"));
  const NumericIndex& numbers = *index.get("x")->numeric();
  ASSERT_EQ(numbers.entries().size(), 2u);
  EXPECT_EQ(slots_of(numbers.get_eq(1.0)), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(slots_of(numbers.get_eq(0.0)), (std::vector<uint32_t>{2, 3}));
  // The first stored key keeps its bit pattern.
  EXPECT_TRUE(std::signbit(numbers.entries().begin()->first));
}

TEST(MetadataIndex, NumericRangesAreClosedAndRefuseNaN) {
  NumericIndex numbers;
  // Keys 0, 1.5, 3, 4.5 and 6 in slots 0 to 4.
  for (uint32_t slot = 0; slot < 5; ++slot) numbers.insert(slot * 1.5, slot);
  auto range = [&](double lower, double upper) {
    Roaring bitmap = numbers.get_range(lower, upper);
    return slots_of(&bitmap);
  };
  // Both bounds are inclusive: 1.5 to 4.5 gives slots 1, 2 and 3.
  EXPECT_EQ(range(1.5, 4.5), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(range(-1e308, 1e308), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // Reversed bounds or a NaN bound give nothing.
  EXPECT_TRUE(range(4.5, 1.5).empty());
  EXPECT_TRUE(range(std::nan(""), 10).empty());
  EXPECT_TRUE(range(0, std::nan("")).empty());
  // Each bound takes an inclusive flag. Open (1.5, 4.5) holds only key 3, and (3, 3] is empty.
  auto open = numbers.entries_range(1.5, false, 4.5, false);
  EXPECT_EQ(std::ranges::distance(open), 1);
  EXPECT_TRUE(numbers.entries_range(3.0, false, 3.0, true).empty());
}

TEST(MetadataIndex, WritesKeepTheIndexExact) {
  MetadataIndex index;
  // Metadata is optional, and std::nullopt indexes nothing for slot 2.
  index.insert_record(0, json(R"({"status": "a", "flag": true, "n": 1})"));
  index.insert_record(1, json(R"({"status": "a"})"));
  index.insert_record(2, std::nullopt);

  // Replacement: the old slot leaves every field, the new one is indexed.
  index.replace_record(0, 3, json(R"({"status": "b", "flag": false})"));
  // The checks below read through this reference after each later write.
  const KeywordIndex& status = *index.get("status")->keyword();
  EXPECT_EQ(slots_of(status.get("a")), std::vector<uint32_t>{1});
  EXPECT_EQ(slots_of(status.get("b")), std::vector<uint32_t>{3});
  EXPECT_TRUE(index.get("flag")->boolean()->docs(true).isEmpty());
  EXPECT_EQ(slots_of(&index.get("flag")->boolean()->docs(false)), std::vector<uint32_t>{3});
  // Field n stays, with no entries, once slot 0 has left it.
  EXPECT_TRUE(index.get("n")->numeric()->entries().empty());

  // A metadata update keeps the slot; the last holder of a term takes the term with it.
  index.update_record_metadata(1, json(R"({"status": "c"})"));
  EXPECT_EQ(status.get("a"), nullptr);
  EXPECT_EQ(slots_of(status.get("c")), std::vector<uint32_t>{1});

  // Replacing with a record without metadata indexes nothing for the new slot.
  index.replace_record(3, 4, std::nullopt);
  EXPECT_EQ(status.get("b"), nullptr);

  // Deleting the last record leaves the fields in place, empty.
  index.delete_record(1);
  // The three fields status, flag and n remain with empty bitmaps.
  EXPECT_TRUE(status.terms().empty());
  EXPECT_NE(index.get("status"), nullptr);
  EXPECT_EQ(index.fields().size(), 3u);
}

TEST(MetadataIndex, BooleanInsertMovesTheSlot) {
  BooleanIndex booleans;
  // Inserting slot 7 as false after true moves it, so a slot holds one boolean value.
  booleans.insert(true, 7);
  booleans.insert(false, 7);
  EXPECT_TRUE(booleans.docs(true).isEmpty());
  EXPECT_TRUE(booleans.docs(false).contains(7));
}

}  // namespace
}  // namespace vesk
