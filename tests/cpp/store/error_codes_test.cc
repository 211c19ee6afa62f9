// The codes that representative failures carry when they reach a caller of the C++ API: code that
// decides on an error looks at these, so each kind of failure must keep its code however many
// layers it crosses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vector/hnsw/error_conversion.h"
#include "vector/hnsw/index/hnsw_index.h"
#include "vector/metadata/filter_parser.h"
#include "vector/store/vector_store.h"
#include "store_directory_fixture.h"

namespace vesk {
namespace {

// The error of `failing`, which must fail.
template <class T>
Error error_of(const Result<T>& failing) {
  EXPECT_FALSE(failing.has_value());
  return failing ? Error(ErrorCode::Internal, "unexpected success") : failing.error();
}

// A flushed store with one record at `base`.
void write_store(const std::string& base) {
  auto store = VectorStore::open(base);
  ASSERT_TRUE(store) << store.error().message();
  // Writing one record and flushing it leaves a database file at base + ".vesk" for the corruption
  // case to edit.
  ASSERT_TRUE(store->set("a", {1, 2, 3}, std::nullopt));
  ASSERT_TRUE(store->flush());
}

using ErrorCodeTest = testing::StoreDirectoryTest;

// Each case runs as a lambda that returns the Error it met. The loop compares that Error's code,
// so every kind of failure is checked the same way, whatever API produced it.
TEST_F(ErrorCodeTest, FailuresCarryTheCodeOfTheirKind) {
  struct Case {
    const char* failure;
    std::function<Error(const std::string& base)> run;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"damaged database file",
       [](const std::string& base) {
         write_store(base);
         std::vector<uint8_t> bytes = testing::read_file(base + ".vesk");
         // XOR with 0xFF changes the byte whatever its value was, so open must reject the file
         // header and report Corruption.
         bytes[0] ^= 0xFF;  // the magic bytes
         testing::write_file(base + ".vesk", bytes);
         return error_of(VectorStore::open(base));
       },
       ErrorCode::Corruption},
      {"database locked by another store",
       [](const std::string& base) {
         // The holder stays open until the lambda returns, so the second open of the same base
         // finds the database still held and must fail with Busy.
         auto holder = VectorStore::open(base);
         EXPECT_TRUE(holder);
         return error_of(VectorStore::open(base));
       },
       ErrorCode::Busy},
      {"graph query of another dimension",
       [](const std::string&) {
         // The index is built for 3 dimensions and searched with a 2-float query. The graph's own
         // error is turned into an Error by to_error, and the case checks that the conversion
         // keeps InvalidArgument.
         auto index = HNSWIndex::create(3, HNSWParams{}, Metric::L2);
         EXPECT_TRUE(index);
         const std::vector<float> query = {1, 2};
         auto hits = index->search(query, 1, 10);
         EXPECT_FALSE(hits);
         return to_error(hits.error(), "Search failed: ");
       },
       ErrorCode::InvalidArgument},
      {"filter with an unknown operator",
       [](const std::string&) {
         // The filter is {"k": {"$near": 1}}. "$near" is an operator the parser does not know, so
         // parse_filter itself must fail with InvalidArgument.
         const JsonValue filter = JsonValue::object(
             {{"k", JsonValue::object({{"$near", JsonValue::integer(1)}})}});
         return error_of(parse_filter(filter));
       },
       ErrorCode::InvalidArgument},
      {"update of a missing record",
       [](const std::string&) {
         VectorStore store = VectorStore::with_defaults(3);
         // An update of an id the store never held must fail with NotFound rather than succeed.
         return error_of(store.update("nobody", std::vector<float>{1, 2, 3}, std::nullopt));
       },
       ErrorCode::NotFound},
      {"write of another dimension",
       [](const std::string&) {
         VectorStore store = VectorStore::with_defaults(3);
         return error_of(store.set("a", {1, 2}, std::nullopt));
       },
       ErrorCode::InvalidArgument},
      {"search of another dimension",
       [](const std::string&) {
         VectorStore store = VectorStore::with_defaults(3);
         // The store holds one 3-dimensional record, so the failure comes from the 2-float query
         // and not from an empty store.
         EXPECT_TRUE(store.set("a", {1, 2, 3}, std::nullopt));
         const std::vector<float> query = {1, 2};
         return error_of(store.search_with_options(query, 1, {}));
       },
       ErrorCode::InvalidArgument},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Appending the index gives each case its own files and lock: case 1 opens base_ + "1", away
    // from case 0's damaged file.
    const Error error = c.run(base_ + std::to_string(i));
    EXPECT_EQ(error.code(), c.code) << c.failure << ": " << error.message();
  }
}

}  // namespace
}  // namespace vesk
