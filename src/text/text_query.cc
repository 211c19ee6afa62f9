/*
 * Compiles the query language into three aligned outputs: a MATCH expression string, one scoring
 * flag per phrase, and a QueryPlan. lex cuts the text into words, quoted phrases, field prefixes,
 * parentheses, +/- signs and the operators AND, OR and NOT. Parser builds a Node tree where NOT
 * binds tightest, then AND, then OR, then juxtaposition in a group, and runs each word or phrase
 * through the analyzer. translate folds the tree into a Fragment whose expr, scoring and plan grow
 * together, so the i-th scoring character belongs to the i-th phrase of expr. Parts that can match
 * nothing become nullopt and are dropped, and a query that is wholly such compiles to nullopt.
 */
#include "text/text_query.h"

#include <algorithm>
#include <map>

#include "common/str_cat.h"

namespace vesk {

namespace {

// ---------------------------------------------------------------------------------------------
// Lexing

enum class TokenKind { Word, Phrase, Field, Open, Close, Plus, Minus, And, Or, Not, End };

// position is the byte offset in the query, used only in error messages; text views the query,
// which must outlive the tokens.
struct Token {
  TokenKind kind;
  std::string_view text;  // the word, the phrase's inside or the field name
  size_t position;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// Signs and colons do not end a word, so "e-mail" and "text:foo" lex as single runs before the
// colon is examined.
bool ends_word(char c) { return is_space(c) || c == '(' || c == ')' || c == '"'; }
// Decides whether text before a colon is a field name: "text:foo" splits into field and word,
// while "12:30" stays one word.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::unexpected<Error> invalid(std::string description) {
  return Fail(ErrorCode::InvalidArgument, str_cat("Invalid query: ", description));
}

Result<std::vector<Token>> lex(std::string_view query) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < query.size()) {
    const char c = query[i];
    if (is_space(c)) {
      ++i;
    } else if (c == '(' || c == ')') {
      tokens.push_back({c == '(' ? TokenKind::Open : TokenKind::Close, query.substr(i, 1), i});
      ++i;
    } else if (c == '"') {
      // Phrases have no escapes: the next quote closes the phrase.
      const size_t close = query.find('"', i + 1);
      if (close == std::string_view::npos) {
        return invalid(str_cat("unterminated phrase starting at position ", i));
      }
      // Only the inside is kept; an empty pair "" yields a phrase that translate drops if it
      // analyzes to no tokens.
      tokens.push_back({TokenKind::Phrase, query.substr(i + 1, close - i - 1), i});
      i = close + 1;
    } else if ((c == '+' || c == '-') && (i == 0 || is_space(query[i - 1]) || query[i - 1] == '(')) {
      // A sign opens a clause only at the start of a word; inside one ("e-mail") it is text.
      if (i + 1 == query.size() || is_space(query[i + 1]) || query[i + 1] == ')') {
        // A sign followed by a space, a ')' or the end of the query has nothing to apply to and is
        // rejected.
        return invalid(str_cat("'", c, "' at position ", i, " must be followed by a term"));
      }
      tokens.push_back({c == '+' ? TokenKind::Plus : TokenKind::Minus, query.substr(i, 1), i});
      ++i;
    } else {
      size_t end = i;
      while (end < query.size() && !ends_word(query[end])) ++end;
      const std::string_view word = query.substr(i, end - i);
      const size_t colon = word.find(':');
      // Operators are recognized in uppercase only, so "and" is an ordinary word.
      if (word == "AND" || word == "OR" || word == "NOT") {
        const TokenKind kind = word == "AND" ? TokenKind::And
                               : word == "OR" ? TokenKind::Or
                                              : TokenKind::Not;
        tokens.push_back({kind, word, i});
      } else if (colon != std::string_view::npos && is_identifier(word.substr(0, colon))) {
        tokens.push_back({TokenKind::Field, word.substr(0, colon), i});
        if (colon + 1 < word.size()) {
          tokens.push_back({TokenKind::Word, word.substr(colon + 1), i + colon + 1});
        }
      } else {
        tokens.push_back({TokenKind::Word, word, i});
      }
      i = end;
    }
  }
  // The closing End token means peek never reads past the vector while parsing stops at End.
  tokens.push_back({TokenKind::End, {}, query.size()});
  return tokens;
}

// ---------------------------------------------------------------------------------------------
// Parsing

enum class Occur { Should, Must, MustNot };

// tokens is the analyzer's output for a Phrase; in a Group, children and occurs run in parallel
// with equal length.
struct Node {
  enum class Kind { Phrase, Group, And, Or, Not };
  Kind kind;
  std::vector<std::string> tokens;  // Phrase
  std::vector<Node> children;       // Group, And, Or, Not (one child)
  std::vector<Occur> occurs;        // Group: one per child
};

class Parser {
 public:
  // The analyzer is held by reference and must outlive the parser.
  Parser(std::vector<Token> tokens, const TextAnalyzer& analyze)
      : tokens_(std::move(tokens)), analyze_(analyze) {}

  Result<Node> parse() {
    auto group = parse_group(0);
    if (!group) return group;
    // parse_group stops at End or ')'; a ')' left at the top level has no '(' to match.
    if (peek().kind != TokenKind::End) {
      return invalid(str_cat("unbalanced ')' at position ", peek().position));
    }
    return group;
  }

 private:
  const Token& peek() const { return tokens_[next_]; }
  const Token& take() { return tokens_[next_++]; }

  static std::string describe(const Token& token) {
    if (token.kind == TokenKind::End) return "end of query";
    return str_cat("'", token.text, "' at position ", token.position);
  }

  // Unsigned clauses are Should, '+' makes Must and '-' makes MustNot.
  Result<Node> parse_group(size_t depth) {
    Node group{Node::Kind::Group, {}, {}, {}};
    while (peek().kind != TokenKind::End && peek().kind != TokenKind::Close) {
      Occur occur = Occur::Should;
      if (peek().kind == TokenKind::Plus || peek().kind == TokenKind::Minus) {
        occur = take().kind == TokenKind::Plus ? Occur::Must : Occur::MustNot;
      }
      auto clause = parse_or(depth);
      if (!clause) return clause;
      // "a NOT b": a negation standing alone among juxtaposed clauses excludes.
      if (occur == Occur::Should && clause->kind == Node::Kind::Not) {
        occur = Occur::MustNot;
        Node inner = std::move(clause->children.front());
        *clause = std::move(inner);
      }
      group.children.push_back(std::move(*clause));
      group.occurs.push_back(occur);
    }
    return group;
  }

  Result<Node> parse_or(size_t depth) {
    return parse_chain(depth, TokenKind::Or, Node::Kind::Or, &Parser::parse_and);
  }
  Result<Node> parse_and(size_t depth) {
    return parse_chain(depth, TokenKind::And, Node::Kind::And, &Parser::parse_not);
  }

  // Builds one flat node per run of the operator: "a OR b OR c" is one Or with three children, and
  // a lone operand is returned unwrapped. Since parse_or's operands come from parse_and, "a OR b
  // AND c" parses as a OR (b AND c).
  Result<Node> parse_chain(size_t depth, TokenKind op, Node::Kind kind,
                           Result<Node> (Parser::*operand)(size_t)) {
    auto first = (this->*operand)(depth);
    if (!first || peek().kind != op) return first;
    Node chain{kind, {}, {}, {}};
    chain.children.push_back(std::move(*first));
    while (peek().kind == op) {
      take();
      auto next = (this->*operand)(depth);
      if (!next) return next;
      chain.children.push_back(std::move(*next));
    }
    return chain;
  }

  // Each NOT counts one level against kMaxQueryNesting, so a long run of NOTs cannot recurse
  // without bound.
  Result<Node> parse_not(size_t depth) {
    if (peek().kind != TokenKind::Not) return parse_primary(depth);
    take();
    if (depth + 1 > kMaxQueryNesting) return too_deep();
    auto operand = parse_not(depth + 1);
    if (!operand) return operand;
    Node negation{Node::Kind::Not, {}, {}, {}};
    negation.children.push_back(std::move(*operand));
    return negation;
  }

  Result<Node> parse_primary(size_t depth) {
    // Only the field "text" exists, and it must be followed by a word, a phrase or '('; the field
    // token itself leaves no trace in the tree.
    if (peek().kind == TokenKind::Field) {
      const Token& field = take();
      if (field.text != "text") {
        return invalid(str_cat("field '", field.text, "' does not exist"));
      }
      const TokenKind kind = peek().kind;
      if (kind != TokenKind::Word && kind != TokenKind::Phrase && kind != TokenKind::Open) {
        return invalid(str_cat("field 'text' at position ", field.position, " has no term"));
      }
    }
    const Token& token = take();
    switch (token.kind) {
      case TokenKind::Word:
      case TokenKind::Phrase:
        return phrase(token.text);
      case TokenKind::Open: {
        // Parentheses share the kMaxQueryNesting budget with NOT.
        if (depth + 1 > kMaxQueryNesting) return too_deep();
        auto group = parse_group(depth + 1);
        if (!group) return group;
        // Here parse_group stopped at ')' or at the end; any token but ')' means the end came
        // first.
        if (take().kind != TokenKind::Close) {
          return invalid(str_cat("missing ')' for '(' at position ", token.position));
        }
        return group;
      }
      default:
        return invalid(str_cat("expected a term but found ", describe(token)));
    }
  }

  Result<Node> phrase(std::string_view text) {
    // Every word or phrase counts, even one the analyzer later empties; with the limit L, L terms
    // pass and term L + 1 fails.
    if (++phrases_ > kMaxQueryPhrases) {
      return invalid(str_cat("more than ", kMaxQueryPhrases, " terms"));
    }
    auto tokens = analyze_(text);
    if (!tokens) return std::unexpected(tokens.error());
    return Node{Node::Kind::Phrase, std::move(*tokens), {}, {}};
  }

  static std::unexpected<Error> too_deep() {
    return invalid(str_cat("nesting deeper than ", kMaxQueryNesting, " levels"));
  }

  std::vector<Token> tokens_;
  const TextAnalyzer& analyze_;
  size_t next_ = 0;
  size_t phrases_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Translation

// A phrase as quoted in the expression, with its tokens.
using Leaf = std::pair<std::string, std::vector<std::string>>;

// A piece of MATCH expression with one scoring flag per phrase it contains, the same as a plan,
// and the phrases whose presence every match of it implies at least one of (its positive leaves).
struct Fragment {
  // expr is the MATCH text, scoring holds a '1' or '0' per phrase of expr in order, and plan has
  // the same shape as expr.
  std::string expr;
  std::string scoring;
  std::vector<Leaf> leaves;
  QueryPlan plan;
};
using MaybeFragment = std::optional<Fragment>;

// Tokens are joined by single spaces, and a quote inside a token is doubled: tokens {a, b"c} give
// "a b""c".
std::string quoted(const std::vector<std::string>& tokens) {
  std::string out = "\"";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out.push_back(' ');
    for (char c : tokens[i]) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Fragment phrase_fragment(const std::vector<std::string>& tokens, bool scoring) {
  std::string expr = quoted(tokens);
  QueryPlan plan{QueryPlan::Kind::Phrase, tokens, scoring, {}};
  // A scoring phrase is its own only leaf, so any clause that requires it has it as a witness.
  return Fragment{expr, scoring ? "1" : "0", {{expr, tokens}}, std::move(plan)};
}

// A single part comes back unchanged without parentheses; two or more give, for example, ("a" AND
// "b"), with leaves and scoring concatenated in order.
Fragment join(std::vector<Fragment> parts, QueryPlan::Kind kind) {
  if (parts.size() == 1) return std::move(parts.front());
  Fragment joined{"(", "", {}, {kind, {}, false, {}}};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.expr += kind == QueryPlan::Kind::And ? " AND " : " OR ";
    joined.expr += parts[i].expr;
    joined.scoring += parts[i].scoring;
    joined.leaves.insert(joined.leaves.end(), parts[i].leaves.begin(), parts[i].leaves.end());
    joined.plan.children.push_back(std::move(parts[i].plan));
  }
  joined.expr.push_back(')');
  return joined;
}

// `base` without the documents matching `excluded`, whose phrases never score.
Fragment subtract(Fragment base, Fragment excluded) {
  // The excluded phrases get '0' flags so scoring stays aligned with expr. Their leaves are
  // dropped, since a match never contains them. The Not plan has exactly two children: kept first,
  // excluded second.
  base.expr = str_cat("(", base.expr, " NOT ", excluded.expr, ")");
  base.scoring.append(excluded.scoring.size(), '0');
  QueryPlan kept = std::move(base.plan);
  base.plan = {QueryPlan::Kind::Not, {}, false, {}};
  base.plan.children.push_back(std::move(kept));
  base.plan.children.push_back(std::move(excluded.plan));
  return base;
}

// An expression every match of `required` satisfies: the OR of its positive leaves, not scoring.
// Joined to optional clauses by OR and ANDed with `required`, it keeps them in the expression
// (so that they score) without making them necessary.
Fragment witness(const Fragment& required) {
  // The map keyed by quoted text collapses repeated leaves and orders them by that text: leaves a,
  // b, a give the witness ("a" OR "b").
  std::map<std::string, std::vector<std::string>> distinct(required.leaves.begin(),
                                                           required.leaves.end());
  std::vector<Fragment> parts;
  for (const auto& [expr, tokens] : distinct) parts.push_back(phrase_fragment(tokens, false));
  Fragment any = join(std::move(parts), QueryPlan::Kind::Or);
  // The witness contributes no leaves of its own to whatever it is joined into.
  any.leaves.clear();
  return any;
}

MaybeFragment translate(const Node& node);

// Keeps the parts that translated to something, in their original order.
std::vector<Fragment> present(std::vector<MaybeFragment> parts) {
  std::vector<Fragment> out;
  for (MaybeFragment& part : parts) {
    if (part) out.push_back(std::move(*part));
  }
  return out;
}

MaybeFragment exclude(Fragment base, std::vector<MaybeFragment> negatives) {
  std::vector<Fragment> excluded = present(std::move(negatives));
  // With no negative left, base is returned unchanged; otherwise all negatives are ORed into one
  // excluded fragment.
  if (excluded.empty()) return base;
  return subtract(std::move(base), join(std::move(excluded), QueryPlan::Kind::Or));
}

MaybeFragment translate_and(const Node& node) {
  std::vector<Fragment> positives;
  std::vector<MaybeFragment> negatives;
  for (const Node& child : node.children) {
    // NOT children of an AND become exclusions. A positive child that matches nothing makes the
    // AND match nothing, and so does an AND made only of negations.
    if (child.kind == Node::Kind::Not) {
      negatives.push_back(translate(child.children.front()));
      continue;
    }
    MaybeFragment part = translate(child);
    if (!part) return std::nullopt;
    positives.push_back(std::move(*part));
  }
  if (positives.empty()) return std::nullopt;
  return exclude(join(std::move(positives), QueryPlan::Kind::And), std::move(negatives));
}

MaybeFragment translate_group(const Node& node) {
  std::vector<Fragment> required;
  std::vector<MaybeFragment> optional, negatives;
  for (size_t i = 0; i < node.children.size(); ++i) {
    MaybeFragment part = translate(node.children[i]);
    switch (node.occurs[i]) {
      // A required clause that can match nothing makes the whole group match nothing.
      case Occur::Must:
        if (!part) return std::nullopt;
        required.push_back(std::move(*part));
        break;
      case Occur::Should:
        optional.push_back(std::move(part));
        break;
      case Occur::MustNot:
        negatives.push_back(std::move(part));
        break;
    }
  }
  std::vector<Fragment> scored = present(std::move(optional));
  Fragment base;
  // Without required clauses the group is the OR of its optional ones; with only negations it
  // matches nothing.
  if (required.empty()) {
    if (scored.empty()) return std::nullopt;
    base = join(std::move(scored), QueryPlan::Kind::Or);
  } else {
    base = join(std::move(required), QueryPlan::Kind::And);
    if (!scored.empty()) {
      // Optional clauses must score without becoming necessary. They are ORed with the witness of
      // the required part, and that OR is ANDed with it. "+a b" becomes ("a" AND ("a" OR "b"))
      // with scoring "101": the witness copy of a does not score.
      scored.insert(scored.begin(), witness(base));
      std::vector<Fragment> both;
      both.push_back(std::move(base));
      both.push_back(join(std::move(scored), QueryPlan::Kind::Or));
      base = join(std::move(both), QueryPlan::Kind::And);
    }
  }
  return exclude(std::move(base), std::move(negatives));
}

MaybeFragment translate(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Phrase:
      // A phrase the analyzer reduced to no tokens matches nothing and vanishes from its parent.
      if (node.tokens.empty()) return std::nullopt;
      return phrase_fragment(node.tokens, true);
    case Node::Kind::Or: {
      std::vector<MaybeFragment> parts;
      for (const Node& child : node.children) parts.push_back(translate(child));
      std::vector<Fragment> alternatives = present(std::move(parts));
      if (alternatives.empty()) return std::nullopt;
      return join(std::move(alternatives), QueryPlan::Kind::Or);
    }
    case Node::Kind::And:
      return translate_and(node);
    case Node::Kind::Group:
      return translate_group(node);
    case Node::Kind::Not:
      return std::nullopt;  // a negation alone matches nothing
  }
  return std::nullopt;
}

// The deepest parenthesis nesting of an expression, outside quoted phrases.
size_t parenthesis_depth(std::string_view expr) {
  // A quote toggles the in-phrase state, so parentheses inside phrases are ignored; a doubled
  // quote toggles twice and leaves the state unchanged.
  size_t depth = 0, deepest = 0;
  bool quoted = false;
  for (char c : expr) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') deepest = std::max(deepest, ++depth);
    if (c == ')') --depth;
  }
  return deepest;
}

}  // namespace

Result<std::optional<CompiledTextQuery>> compile_text_query(std::string_view query,
                                                            const TextAnalyzer& analyze) {
  auto tokens = lex(query);
  if (!tokens) return std::unexpected(tokens.error());
  auto tree = Parser(std::move(*tokens), analyze).parse();
  if (!tree) return std::unexpected(tree.error());
  MaybeFragment fragment = translate(*tree);
  // Empty queries, queries of negations only, and queries of empty phrases compile to nullopt, not
  // to an error.
  if (!fragment) return std::optional<CompiledTextQuery>();
  // Copies that keep optional clauses in the expression grow with nesting; bound the total.
  if (fragment->scoring.size() > 4 * kMaxQueryPhrases) {
    return invalid("too many terms after expansion");
  }
  // The depth is measured on the generated expression, where each join and subtraction adds
  // parentheses. "+a b" has no parentheses of its own yet compiles at depth 2.
  if (parenthesis_depth(fragment->expr) > kMaxExpressionDepth) {
    return invalid("nesting too deep");
  }
  return std::optional<CompiledTextQuery>(
      CompiledTextQuery{std::move(fragment->expr), std::move(fragment->scoring),
                        std::move(fragment->plan)});
}

}  // namespace vesk
