/*
 * Tests the text index as a caller sees it. Documents staged with index_document and
 * delete_document become searchable only at commit. Analysis lowercases and splits words.
 * Identifiers are kept as raw bytes. On-disk indexes persist, lock their directory and reject
 * contents they did not write. The QueryLanguage fixture commits a six-document corpus so that
 * each query's matching set can be listed exactly. Later tests check that malformed or hostile
 * queries fail only with an "Invalid query: " error and leave the index usable.
 */
#include "text/text_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/str_cat.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Assumes the default (empty) configuration opens; the Result is dereferenced without a check.
TextIndex in_memory() { return *TextIndex::open_in_memory_with_config({}); }

std::vector<std::string> ids_of(const std::vector<TextHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& [id, score] : hits) ids.push_back(id);
  return ids;
}

// Searches with a limit of 100, above any corpus size here, and returns the ids as a set so
// comparisons ignore ranking; a failed search is recorded as a test failure and yields an empty
// set.
std::set<std::string> found(TextIndex& index, const std::string& query) {
  auto hits = index.search(query, 100);
  EXPECT_TRUE(hits) << query << ": " << hits.error().message();
  if (!hits) return {};
  auto ids = ids_of(*hits);
  return {ids.begin(), ids.end()};
}

// Names a directory under the system temp directory; it is removed on construction and destruction
// but never created here, so the index under test or the test itself creates it.
class TempDir {
 public:
  // The process id keeps parallel test processes apart and the counter keeps several TempDirs in
  // one process apart, e.g. vesk_text_1234_0, then vesk_text_1234_1.
  TempDir() : path_(fs::temp_directory_path() / ("vesk_text_" + std::to_string(::getpid()) + "_" +
                                                 std::to_string(counter_++))) {
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Neither kind of change shows before commit: an indexed document is not found yet, and a deleted
// one is still found until the next commit.
TEST(TextIndex, ChangesBecomeVisibleAtCommit) {
  TextIndex index = in_memory();
  ASSERT_TRUE(index.index_document("a", "machine learning"));
  EXPECT_TRUE(found(index, "machine").empty());
  ASSERT_TRUE(index.commit());
  EXPECT_EQ(found(index, "machine"), std::set<std::string>{"a"});
  index.delete_document("a");
  EXPECT_EQ(found(index, "machine"), std::set<std::string>{"a"});
  ASSERT_TRUE(index.commit());
  EXPECT_TRUE(found(index, "machine").empty());
}

// "learn" missing "learning" shows there is no stemming, and "cafe" missing "café" shows accents
// are not folded; "e-mail" matches because the query is split into e and mail like the text.
TEST(TextIndex, AnalysisLowercasesWithoutStemmingOrFolding) {
  TextIndex index = in_memory();
  ASSERT_TRUE(index.index_document("a", "Machine LEARNING, e-mail; Café"));
  ASSERT_TRUE(index.commit());
  EXPECT_EQ(found(index, "machine").size(), 1u);
  EXPECT_EQ(found(index, "MACHINE").size(), 1u);
  EXPECT_EQ(found(index, "learning").size(), 1u);
  EXPECT_TRUE(found(index, "learn").empty());
  EXPECT_EQ(found(index, "café").size(), 1u);
  EXPECT_TRUE(found(index, "cafe").empty());
  EXPECT_EQ(found(index, "e-mail").size(), 1u);
  auto tokens = index.analyze("Hello, Wörld! x_y 42");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens, (std::vector<std::string>{"hello", "wörld", "x", "y", "42"}));
}

// Re-indexing an id, both across commits and twice within one, keeps only the latest text; "first
// second" finds nothing because neither earlier word survives.
TEST(TextIndex, ReplacementLeavesOneDocumentPerId) {
  TextIndex index = in_memory();
  ASSERT_TRUE(index.index_document("a", "first text"));
  ASSERT_TRUE(index.commit());
  ASSERT_TRUE(index.index_document("a", "second text"));
  ASSERT_TRUE(index.index_document("a", "third text"));
  ASSERT_TRUE(index.commit());
  auto hits = index.search("text", 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), std::vector<std::string>{"a"});
  EXPECT_TRUE(found(index, "first second").empty());
  EXPECT_EQ(found(index, "third").size(), 1u);
}

TEST(TextIndex, IdentifiersAreStoredByteForByte) {
  TextIndex index = in_memory();
  // The explicit length keeps the 33 bytes after the embedded NUL; the quotes and SQL text must
  // reach storage unchanged, and the empty string is a valid id too.
  const std::string odd("x\0y \"'; DROP TABLE documents; --", 33);
  for (const std::string& id : {odd, std::string("ünï cödé"), std::string("")}) {
    ASSERT_TRUE(index.index_document(id, "shared word"));
  }
  ASSERT_TRUE(index.commit());
  EXPECT_EQ(found(index, "shared"), (std::set<std::string>{odd, "ünï cödé", ""}));
  // Ids match exactly, so deleting the three-byte prefix of the odd id removes nothing and all
  // three documents remain.
  index.delete_document(std::string("x\0y", 3));  // a prefix is another identifier
  ASSERT_TRUE(index.commit());
  EXPECT_EQ(found(index, "shared").size(), 3u);
}

// "twice" has more occurrences of apple in a much shorter text, so it must rank first; "none"
// lacks apple and is absent.
TEST(TextIndex, ScoresArePositiveAndBestFirst) {
  TextIndex index = in_memory();
  ASSERT_TRUE(index.index_document("once", "apple banana cherry date elderberry fig grape"));
  ASSERT_TRUE(index.index_document("twice", "apple apple"));
  ASSERT_TRUE(index.index_document("none", "banana"));
  ASSERT_TRUE(index.commit());
  auto hits = index.search("apple", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(ids_of(*hits), (std::vector<std::string>{"twice", "once"}));
  EXPECT_GT((*hits)[0].second, (*hits)[1].second);
  EXPECT_GT((*hits)[1].second, 0.0f);
  // Three documents match either word, so this checks that the limit caps the results.
  auto limited = index.search("apple banana", 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
}

// The config's first field is the writer budget in megabytes: 14 is refused with a message naming
// 15000000 bytes, 15 is the smallest accepted, one above kMaxTextWriterBufferMb is refused, and
// the on-disk open applies the same floor.
TEST(TextIndex, WriterBudgetBelowFifteenMegabytesIsRefused) {
  auto small = TextIndex::open_in_memory_with_config({14});
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().message().find("15000000"), std::string::npos);
  EXPECT_TRUE(TextIndex::open_in_memory_with_config({15}));
  EXPECT_TRUE(TextIndex::open_in_memory_with_config({50}));
  EXPECT_FALSE(TextIndex::open_in_memory_with_config({kMaxTextWriterBufferMb + 1}));
  TempDir dir;
  EXPECT_FALSE(TextIndex::open_with_config(dir.path(), {14}));
}

TEST(TextIndex, InMemoryIndexesAreSeparate) {
  TextIndex first = in_memory();
  TextIndex second = in_memory();
  ASSERT_TRUE(first.index_document("a", "alpha"));
  ASSERT_TRUE(first.commit());
  EXPECT_TRUE(found(second, "alpha").empty());
}

// The nested path does not exist yet, so opening must create the missing directories.
TEST(TextIndex, PersistsAndReopens) {
  TempDir dir;
  const std::string path = dir.path() + "/nested/text_index";
  {
    auto index = TextIndex::open_with_config(path, {});
    ASSERT_TRUE(index) << index.error().message();
    ASSERT_TRUE(index->index_document("kept", "durable words"));
    ASSERT_TRUE(index->commit());
    // Closing the index at the end of this scope drops the uncommitted "lost" document, so the
    // reopened index finds only "kept".
    ASSERT_TRUE(index->index_document("lost", "durable but never committed"));
  }
  auto reopened = TextIndex::open_with_config(path, {});
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(found(*reopened, "durable"), std::set<std::string>{"kept"});
}

// What a forked child does with its copy: the writer's connection is left alone (and leaked),
// committed documents stay searchable through a read-only connection, and nothing commits.
TEST(TextIndex, IndexLeftToParentSearchesButNeverCommits) {
  TempDir dir;
  auto index = TextIndex::open_with_config(dir.path(), {});
  ASSERT_TRUE(index) << index.error().message();
  ASSERT_TRUE(index->index_document("kept", "durable words"));
  ASSERT_TRUE(index->commit());
  // After this call searches still read the committed data and index_document is accepted, but
  // commit fails with Busy and the staged document never appears.
  index->leave_files_to_parent();
  EXPECT_EQ(found(*index, "durable"), std::set<std::string>{"kept"});
  ASSERT_TRUE(index->index_document("new", "durable too"));
  auto committed = index->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code(), ErrorCode::Busy);
  EXPECT_EQ(found(*index, "durable"), std::set<std::string>{"kept"});
}

TEST(TextIndex, WriterLockIsExclusive) {
  TempDir dir;
  auto first = TextIndex::open_with_config(dir.path(), {});
  ASSERT_TRUE(first);
  // A second writer on the same directory is refused while the first is open, with an error
  // mentioning "locked".
  auto second = TextIndex::open_with_config(dir.path(), {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("locked"), std::string::npos);
  *first = in_memory();  // drops the directory's index and its lock
  EXPECT_TRUE(TextIndex::open_with_config(dir.path(), {}));
}

TEST(TextIndex, ForeignDirectoryContentsFail) {
  TempDir dir;
  fs::create_directories(dir.path());
  {
    // A manifest file that cannot be parsed must make open fail with an error naming the text
    // index, instead of the directory being treated as empty.
    std::FILE* file = std::fopen((dir.path() + "/segments.vtm").c_str(), "w");
    std::fputs("this is not a manifest, just some text long enough to matter......", file);
    std::fclose(file);
  }
  auto index = TextIndex::open_with_config(dir.path(), {});
  ASSERT_FALSE(index);
  EXPECT_NE(index.error().message().find("text index"), std::string::npos);
}

// A small corpus on which each query's matching set is known.
class QueryLanguage : public ::testing::Test {
 protected:
  // "ab" and "ba" hold the same words in opposite order so phrases can tell them apart; "abc" is
  // the only document with all three words.
  void SetUp() override {
    for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
             {"ab", "apple banana"},
             {"a", "apple"},
             {"b", "banana"},
             {"c", "cherry"},
             {"abc", "apple banana cherry"},
             {"ba", "banana apple"}}) {
      ASSERT_TRUE(index_.index_document(id, text));
    }
    ASSERT_TRUE(index_.commit());
  }
  TextIndex index_ = in_memory();
};

// Bare terms are alternatives; NOT and - exclude; + makes a term required and leaves the rest
// optional. Queries with only negative, empty or punctuation-only content match nothing instead of
// failing, and lowercase and/or/not are accepted yet match nothing here. The negative group in
// "apple OR (NOT banana)" adds no documents. A "text:" prefix works with or without a following
// space.
TEST_F(QueryLanguage, MatchesTheExpectedDocuments) {
  using Ids = std::set<std::string>;
  const std::vector<std::pair<std::string, Ids>> cases = {
      {"apple", {"ab", "a", "abc", "ba"}},
      {"apple cherry", {"ab", "a", "abc", "ba", "c"}},
      {"apple OR cherry", {"ab", "a", "abc", "ba", "c"}},
      {"apple AND banana", {"ab", "abc", "ba"}},
      {"apple AND NOT banana", {"a"}},
      {"apple NOT banana", {"a"}},
      {"apple -banana", {"a"}},
      {"+apple banana", {"ab", "a", "abc", "ba"}},
      {"+apple +banana -cherry", {"ab", "ba"}},
      {"\"apple banana\"", {"ab", "abc"}},
      {"\"banana apple\"", {"ba"}},
      {"(apple OR cherry) AND banana", {"ab", "abc", "ba"}},
      {"text:cherry", {"abc", "c"}},
      {"text: cherry", {"abc", "c"}},
      {"text:\"apple banana\"", {"ab", "abc"}},
      {"text:(cherry OR banana) -apple", {"b", "c"}},
      {"-apple", {}},
      {"NOT apple", {}},
      {"", {}},
      {"!!! ...", {}},
      {"apple OR (NOT banana)", {"ab", "a", "abc", "ba"}},
      {"and or not", {}},
      {"APPLE", {"ab", "a", "abc", "ba"}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(found(index_, query), expected) << query;
}

// Four documents contain banana (ab, b, abc, ba), and only abc also has the optional cherry, so it
// comes first; the other three must score exactly as they do for "banana" alone.
TEST_F(QueryLanguage, OptionalClausesOnlyAddToTheScore) {
  auto hits = index_.search("+banana cherry", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 4u);
  EXPECT_EQ(hits->front().first, "abc");  // the only one with the optional term
  auto plain = index_.search("banana", 10);
  ASSERT_TRUE(plain);
  for (const auto& [id, score] : *plain) {
    if (id == "abc") continue;
    for (const auto& [other, with_optional] : *hits) {
      if (other == id) {
        EXPECT_FLOAT_EQ(with_optional, score) << id;
      }
    }
  }
}

// Unbalanced quotes or parentheses, unknown fields, operators without an operand and an empty
// field prefix must all fail, and rfind at 0 checks that the message begins with the prefix.
TEST_F(QueryLanguage, RejectedQueriesSayInvalidQuery) {
  for (const std::string query :
       {"\"unbalanced", "(apple", "apple)", "title:apple", "id:a", "apple AND", "OR apple",
        "NOT", "+", "apple -", "text:", "()) ("}) {
    auto hits = index_.search(query, 10);
    ASSERT_FALSE(hits) << query;
    EXPECT_EQ(hits.error().message().rfind("Invalid query: ", 0), 0u)
        << query << ": " << hits.error().message();
  }
}

// Engine syntax (prefix stars, column filters, NEAR, ^), NUL bytes, invalid UTF-8, a 200000-byte
// word, deep nesting and 2000 terms may each succeed or be rejected, but only as an invalid query.
TEST_F(QueryLanguage, HostileQueriesNeverReachTheEngineRaw) {
  std::vector<std::string> queries = {
      "apple\" OR \"cherry",  "apple*",      "^apple",        "words:apple",
      "NEAR(apple banana)",   "apple + banana", "{text}: apple", "a''b",
      "'; DROP TABLE documents; --", std::string("app\0le", 6), std::string("\0", 1),
      "\"\"",                 "\"\" OR \"\"", "* AND *",       "-(-(-apple))",
      "text:text:apple",      "apple:banana", "1:2",           "rank:apple",
      "+-apple",              "(((((apple)))))", "\\\"apple",   "apple^2 banana~",
      "\xff\xfe",
  };
  queries.push_back(std::string(200000, 'a'));
  queries.push_back(std::string(40, '(') + "apple" + std::string(40, ')'));
  std::string many;
  for (int i = 0; i < 2000; ++i) many += str_cat("w", i, " ");
  queries.push_back(many);
  std::string nested_required;
  // Each pass wraps the previous string, giving 30 nested groups that each hold a required term.
  for (int i = 0; i < 30; ++i) nested_required = "(+apple banana " + nested_required + ")";
  queries.push_back(nested_required);
  for (const std::string& query : queries) {
    auto hits = index_.search(query, 10);
    if (!hits) {
      EXPECT_EQ(hits.error().message().rfind("Invalid query: ", 0), 0u)
          << query.substr(0, 80) << ": " << hits.error().message();
    }
  }
  // The index is intact afterwards.
  EXPECT_EQ(found(index_, "apple").size(), 4u);
}

}  // namespace
}  // namespace vesk
