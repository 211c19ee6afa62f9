/*
 * Tests compile_text_query with a splitter that lowercases ASCII letter and digit runs. For each
 * query it checks the match expression given to the engine and the scoring string, which has one
 * character per quoted phrase in order, '1' when that phrase adds to the score. For example "+a b"
 * repeats "a" inside the optional group, and that copy is marked '0'. A second test checks that,
 * whatever the input, the text outside quoted phrases holds only AND, OR, NOT, parentheses and
 * spaces.
 */
#include "text/text_query.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Lowercased runs of letters and digits, as the index splits ASCII text.
Result<std::vector<std::string>> ascii_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Yields nullopt both when the query matches nothing (as for "-a" or "...") and when compiling
// fails; a failure is also recorded as a test error.
std::optional<CompiledTextQuery> compiled(std::string_view query) {
  auto result = compile_text_query(query, ascii_words);
  EXPECT_TRUE(result) << query << ": " << result.error().message();
  return result ? *result : std::nullopt;
}

// The expression with every quoted phrase removed: only operators and parentheses may remain.
std::string outside_quotes(const std::string& match) {
  std::string out;
  bool quoted = false;
  for (char c : match) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted) out.push_back(c);
  }
  EXPECT_FALSE(quoted) << match;
  return out;
}

TEST(TextQuery, TranslationMarksWhichPhrasesScore) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a", "\"a\"", "1"},
      {"a b", "(\"a\" OR \"b\")", "11"},
      {"Foo-Bar", "\"foo bar\"", "1"},
      {"a -b", "(\"a\" NOT \"b\")", "10"},
      {"+a b", "(\"a\" AND (\"a\" OR \"b\"))", "101"},
      {"a AND NOT b", "(\"a\" NOT \"b\")", "10"},
      {"text:\"x y\" OR z", "(\"x y\" OR \"z\")", "11"},
  };
  for (const auto& [query, match, scoring] : cases) {
    auto result = compiled(query);
    ASSERT_TRUE(result) << query;
    EXPECT_EQ(result->match, match) << query;
    EXPECT_EQ(result->scoring, scoring) << query;
  }
  // A purely negative query and a query without words compile to nothing rather than to an error.
  EXPECT_FALSE(compiled("-a"));
  EXPECT_FALSE(compiled("..."));
}

TEST(TextQuery, CallerTextStaysInsideQuotes) {
  for (const std::string query :
       {"a\" OR \"b", "x NEAR(y z)", "col:* ^start", "\"a\"\"b\"", "+(a OR -b) AND c*",
        "'; DROP TABLE x; --", "a:b", "text:(\"q\" NOT r)"}) {
    auto result = compile_text_query(query, ascii_words);
    // Rejected queries and those compiling to nothing are skipped; for the rest, erasing the
    // operator words must leave only parentheses and spaces.
    if (!result || !*result) continue;
    std::string rest = outside_quotes((*result)->match);
    for (const char* op : {"AND", "OR", "NOT"}) {
      for (size_t at = rest.find(op); at != std::string::npos; at = rest.find(op)) {
        rest.erase(at, std::string_view(op).size());
      }
    }
    EXPECT_EQ(rest.find_first_not_of("() "), std::string::npos) << query << " -> "
                                                                 << (*result)->match;
  }
}

}  // namespace
}  // namespace vesk
