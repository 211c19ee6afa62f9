// The text query language and its translation into a full-text MATCH expression.
//
// Language (case-sensitive operators):
//   word            a bare word, analysed like indexed text; several tokens form a phrase
//   "a b c"         a phrase (the tokens in this order, adjacent)
//   +clause         required: every match contains it
//   -clause         excluded: no match contains it
//   a AND b, a OR b, NOT a, a NOT b, ( ... )
//   text:word, text:"a b", text:( ... )   the only field is "text"
// Juxtaposed clauses combine like OR: a document matches when it contains any optional clause
// (or, when required clauses exist, all of those; the optional ones then only add to the score).
// A clause of only negations matches nothing. NOT binds tighter than AND, AND tighter than OR.
//
// The translation quotes every token it emits (tokens come from the analyser, never from the
// raw query), so no query text can reach the engine's own syntax. Alongside the expression it
// yields one flag per emitted phrase, in emission order: whether that phrase adds to the score
// (phrases under NOT, and the copies that keep optional clauses in the expression, do not).
//
// Queries that do not parse, or exceed the nesting or term limits, fail with
// "Invalid query: " and a description.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vesk {

// Splits text into index tokens exactly as documents are split.
using TextAnalyzer = std::function<Result<std::vector<std::string>>(std::string_view)>;

// The same query as a tree the inverted index evaluates. Its phrases, read left to right, are
// those of `match` in order, each marked as scoring or not; a document matches a node as the
// MATCH expression says, and the phrases that add to a match's score are the scoring ones on a
// path of matching nodes from the root (the excluded side of a Not never matches).
struct QueryPlan {
  enum class Kind { Phrase, And, Or, Not };
  Kind kind = Kind::Phrase;
  std::vector<std::string> tokens;  // Phrase: its tokens, never empty
  bool scoring = false;             // Phrase: adds to the score
  std::vector<QueryPlan> children;  // And, Or: the operands; Not: {kept, excluded}
};

struct CompiledTextQuery {
  std::string match;    // the engine's MATCH expression
  std::string scoring;  // '1' or '0' per phrase of `match`, in order
  QueryPlan plan;
};

// Limits that keep hostile queries cheap and within the engine's own expression depth.
inline constexpr size_t kMaxQueryNesting = 32;
inline constexpr size_t kMaxQueryPhrases = 1024;
// The engine's expression parser has a fixed stack; each level of parentheses can take three of
// its entries, and it holds about a hundred.
inline constexpr size_t kMaxExpressionDepth = 30;

// The translated query, or nullopt when it can match no document (no tokens, or only
// negations).
Result<std::optional<CompiledTextQuery>> compile_text_query(std::string_view query,
                                                            const TextAnalyzer& analyze);

}  // namespace vesk
