// The inverted index against the engine it replaced (reference_text_index.h) on random corpora
// and queries: the same hits, in the same order, with the same scores to the bit.
#include "text/inverted_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/str_cat.h"
#include "reference_text_index.h"
#include "storage/crc32.h"
#include "storage/little_endian.h"
#include "text/text_segment.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kWords = {"apple", "Berry", "cherry", "date", "elder", "fig",
                                         "grape", "hop",   "Über",   "x1",   "naïve", "kiwi"};

std::string random_text(std::mt19937& random) {
  const size_t length = random() % 14;
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    // A skewed choice: the first words are common, the last rare.
    const size_t word = std::min(random() % kWords.size(), random() % kWords.size());
    text += kWords[word];
    text += random() % 5 == 0 ? ", " : " ";
  }
  return text;
}

std::string random_clause(std::mt19937& random, int depth) {
  const auto word = [&] { return kWords[random() % kWords.size()]; };
  switch (random() % (depth > 2 ? 4 : 9)) {
    case 0:
    case 1:
    case 2:
      return word();
    case 3:
      // Phrases only at the top: nested under an AND, the reference engine sometimes drops a
      // present word from the score (see NestedPhrasesLeaveOtherWordsScored).
      if (depth > 0) return word();
      return str_cat("\"", word(), " ", word(), "\"");
    case 4:
      return str_cat("+", random_clause(random, depth + 1));
    case 5:
      return str_cat("-", random_clause(random, depth + 1));
    case 6:
      return str_cat(random_clause(random, depth + 1), " AND ", random_clause(random, depth + 1));
    case 7:
      return str_cat(random_clause(random, depth + 1), " OR NOT ", random_clause(random, depth + 1));
    default:
      return str_cat("(", random_clause(random, depth + 1), " ", random_clause(random, depth + 1),
                     ")");
  }
}

std::string random_query(std::mt19937& random) {
  std::string query = random_clause(random, 0);
  for (size_t extra = random() % 3; extra > 0; --extra) query += " " + random_clause(random, 0);
  return query;
}

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / str_cat("vesk_inverted_", ::getpid())) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Runs the same random writes against both engines and compares random queries after commits.
void compare_engines(uint32_t seed, std::optional<std::string> directory) {
  std::mt19937 random(seed);
  ReferenceTextIndex reference = *ReferenceTextIndex::open();
  InvertedIndex index = directory ? *InvertedIndex::open(*directory) : InvertedIndex::in_memory();
  const auto analyze = [&](std::string_view text) { return reference.analyze(text); };
  for (int round = 0; round < 12; ++round) {
    for (size_t change = random() % 40; change > 0; --change) {
      const std::string id = str_cat("id", random() % 60);
      if (random() % 5 == 0) {
        reference.delete_document(id);
        index.remove(id);
      } else {
        const std::string text = random_text(random);
        reference.index_document(id, text);
        index.add(id, *reference.analyze(text));
      }
    }
    ASSERT_TRUE(reference.commit());
    ASSERT_TRUE(index.commit());
    if (directory && round % 3 == 2) index = *InvertedIndex::open(*directory);
    for (int q = 0; q < 40; ++q) {
      const std::string query = random_query(random);
      const size_t limit = q % 2 == 0 ? 3 : 1000;
      auto expected = reference.search(query, limit);
      auto compiled = compile_text_query(query, analyze);
      ASSERT_EQ(expected.has_value(), compiled.has_value()) << query;
      if (!expected) continue;  // both refuse it
      std::vector<TextHit> actual;
      if (*compiled) actual = index.search((*compiled)->plan, limit);
      ASSERT_EQ(actual, *expected) << "seed " << seed << " round " << round << ": " << query;
    }
  }
}

TEST(InvertedIndex, MatchesTheReferenceEngineInMemory) {
  for (uint32_t seed = 1; seed <= 20; ++seed) compare_engines(seed, std::nullopt);
}

TEST(InvertedIndex, MatchesTheReferenceEngineOnDiskAcrossReopens) {
  for (uint32_t seed = 100; seed <= 104; ++seed) {
    TempDir directory;
    compare_engines(seed, directory.path());
  }
}

TEST(InvertedIndex, LongPostingsSpanManyBlocks) {
  // Several blocks per word, ties everywhere: the order among equal scores is the order of
  // addition, and skipping between blocks must land on the same documents.
  ReferenceTextIndex reference = *ReferenceTextIndex::open();
  InvertedIndex index = InvertedIndex::in_memory();
  for (int i = 0; i < 1000; ++i) {
    const std::string text = i % 7 == 0 ? "common rare" : i % 3 == 0 ? "common other" : "common";
    reference.index_document(str_cat("d", i), text);
    index.add(str_cat("d", i), *reference.analyze(text));
    if (i % 300 == 299) {
      ASSERT_TRUE(reference.commit());
      ASSERT_TRUE(index.commit());
    }
  }
  ASSERT_TRUE(reference.commit());
  ASSERT_TRUE(index.commit());
  const auto analyze = [&](std::string_view text) { return reference.analyze(text); };
  for (const char* query : {"common", "rare", "+common +rare", "+rare +other", "common rare",
                            "\"common rare\"", "common -rare", "other rare"}) {
    for (size_t limit : {1, 10, 500}) {
      auto expected = reference.search(query, limit);
      ASSERT_TRUE(expected);
      EXPECT_EQ(index.search((*compile_text_query(query, analyze))->plan, limit), *expected)
          << query << " limit " << limit;
    }
  }
}

TEST(InvertedIndex, PrunedWordQueriesMatchTheReferenceEngine) {
  // Thousands of documents of uneven lengths and frequencies: many blocks per word with uneven
  // maxima, so that queries of words, any or all of them, skip documents and blocks; the top
  // ones must not change.
  std::mt19937 random(5);
  ReferenceTextIndex reference = *ReferenceTextIndex::open();
  InvertedIndex index = InvertedIndex::in_memory();
  for (int i = 0; i < 4000; ++i) {
    const std::string text = random_text(random);
    reference.index_document(str_cat("d", i), text);
    index.add(str_cat("d", i), *reference.analyze(text));
    if (i == 2999) {
      ASSERT_TRUE(reference.commit());
      ASSERT_TRUE(index.commit());
    }
  }
  ASSERT_TRUE(reference.commit());
  ASSERT_TRUE(index.commit());
  const auto analyze = [&](std::string_view text) { return reference.analyze(text); };
  for (int q = 0; q < 300; ++q) {
    std::string query = kWords[random() % kWords.size()];
    for (size_t extra = random() % 3; extra > 0; --extra) query += " " + kWords[random() % kWords.size()];
    const size_t limit = q % 3 == 0 ? 1 : q % 3 == 1 ? 10 : 100;
    for (const std::string& asked : {query, "+" + std::regex_replace(query, std::regex(" "), " +")}) {
      auto expected = reference.search(asked, limit);
      ASSERT_TRUE(expected);
      ASSERT_EQ(index.search((*compile_text_query(asked, analyze))->plan, limit), *expected)
          << asked << " limit " << limit;
    }
  }
}

TEST(InvertedIndex, CommitsOfOneDocumentLeaveFewSegmentFiles) {
  TempDir directory;
  InvertedIndex index = *InvertedIndex::open(directory.path());
  for (int i = 0; i < 64; ++i) {
    index.add(str_cat("d", i), {"word", str_cat("w", i)});
    if (i % 8 == 0) index.remove(str_cat("d", i / 2));
    ASSERT_TRUE(index.commit());
  }
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(directory.path())) {
    files += entry.path().extension() == ".vts";
  }
  EXPECT_LE(files, 8u);
  index = *InvertedIndex::open(directory.path());
  EXPECT_EQ(index.document_count(), 64u - 8u);
  QueryPlan word{QueryPlan::Kind::Phrase, {"word"}, true, {}};
  EXPECT_EQ(index.search(word, 1000).size(), 56u);
}

TEST(InvertedIndex, NestedPhrasesLeaveOtherWordsScored) {
  // The first document holds both words of the phrase apart; the reference engine, having
  // visited it, scores the second document without "fig". Here the second scores both words.
  InvertedIndex index = InvertedIndex::in_memory();
  index.add("apart", {"cherry", "apple", "date"});
  index.add("both", {"fig", "cherry", "apple"});
  ASSERT_TRUE(index.commit());
  const auto plan = [](const char* query) {
    // Words split at spaces: the test's words need no other analysis.
    const auto split = [](std::string_view text) -> Result<std::vector<std::string>> {
      std::vector<std::string> words;
      for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) words.emplace_back(text.substr(at, end - at));
        at = end + 1;
      }
      return words;
    };
    return (*compile_text_query(query, split))->plan;
  };
  const auto nested = index.search(plan("x ((fig \"cherry date\") AND cherry)"), 10);
  EXPECT_EQ(nested, index.search(plan("+fig +cherry"), 10));
  EXPECT_EQ(nested.size(), 1u);
}

TEST(TextSegment, RefusesDamagedBytes) {
  WordNumbers words;
  const uint32_t x = words.number("x"), y = words.number("y");
  const std::vector<uint32_t> a = {x, y, x}, b = {y};
  const std::vector<SegmentDocument> documents = {{"a", 1, a}, {"b", 2, b}};
  const std::vector<uint8_t> bytes = build_segment(documents, words);
  ASSERT_TRUE(TextSegment::open(bytes));
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::vector<uint8_t> damaged = bytes;
    damaged[at] ^= 0x20;
    auto opened = TextSegment::open(damaged);
    ASSERT_FALSE(opened) << "byte " << at;
    EXPECT_EQ(opened.error().code(), ErrorCode::Corruption);
  }
  for (size_t length : {size_t{0}, size_t{10}, bytes.size() - 1}) {
    EXPECT_FALSE(TextSegment::open(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length)));
  }
}

// A segment whose documents have `orders` as their order keys, each holding the word "x".
std::vector<uint8_t> segment_with_orders(const std::vector<uint64_t>& orders) {
  static WordNumbers words;
  static const std::vector<uint32_t> x = {words.number("x")};
  static const std::string id = "d";
  std::vector<SegmentDocument> documents;
  for (uint64_t order : orders) documents.push_back({id, order, x});
  return build_segment(documents, words);
}

TEST(TextSegment, KeepsEveryOrderKey) {
  // Keys close together take 4 bytes each; keys further apart than 32 bits allow, 8.
  const struct {
    std::vector<uint64_t> orders;
    size_t bytes_per_key;
  } cases[] = {
      {{7}, 4},
      {{5, 3, 9, 4}, 4},
      {{1ull << 40, (1ull << 40) + UINT32_MAX, (1ull << 40) + 1}, 4},
      {{0, UINT32_MAX + 1ull}, 8},
      {{UINT64_MAX, 0, 12}, 8},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = segment_with_orders(c.orders);
    auto segment = TextSegment::open(bytes);
    ASSERT_TRUE(segment) << c.orders.front();
    for (uint32_t doc = 0; doc < c.orders.size(); ++doc) EXPECT_EQ(segment->order(doc), c.orders[doc]);
    const size_t equal_keys = segment_with_orders(std::vector<uint64_t>(c.orders.size(), 0)).size();
    EXPECT_EQ(bytes.size() - equal_keys, c.orders.size() * (c.bytes_per_key - 4)) << c.orders.front();
  }
}

// `bytes` with the header words at `at` set to `value` and the checksum made right again.
std::vector<uint8_t> with_header(std::vector<uint8_t> bytes, size_t at, uint64_t value, size_t width) {
  for (size_t k = 0; k < width; ++k) bytes[at + k] = static_cast<uint8_t>(value >> (8 * k));
  const size_t body = bytes.size() - 4;
  store_le<uint32_t>(bytes, body, crc32_of(std::span<const uint8_t>(bytes).first(body)));
  return bytes;
}

TEST(TextSegment, ReadsWholeOrderKeysOfTheFirstVersion) {
  // Keys from 0 and beyond 32 bits are kept whole, as the first version kept them; that version
  // has no smallest key or key width in its header.
  const std::vector<uint64_t> orders = {UINT32_MAX + 5ull, 0, 3};
  std::vector<uint8_t> bytes = with_header(segment_with_orders(orders), 36, 0, 12);
  bytes = with_header(std::move(bytes), 4, 1, 4);
  auto segment = TextSegment::open(bytes);
  ASSERT_TRUE(segment);
  for (uint32_t doc = 0; doc < orders.size(); ++doc) EXPECT_EQ(segment->order(doc), orders[doc]);
  for (uint64_t width : {0, 2, 5, 16}) {
    auto opened = TextSegment::open(with_header(segment_with_orders({4, 2}), 44, width, 4));
    ASSERT_FALSE(opened) << width;
    EXPECT_EQ(opened.error().code(), ErrorCode::Corruption);
  }
}

}  // namespace
}  // namespace vesk
