// MetadataFilter: a parsed metadata filter - field conditions joined by And, Or and Not.
//
// Field names address top-level keys of a record's metadata object, literally ("a.b" is the key
// "a.b"). A filter owns its whole payload and is immutable once built, so one tree may be
// evaluated by many threads at once.
//
// Two evaluations:
// - matches: record evaluation of one metadata value; allocation-free, never fails. Values are
//   compared with typed JSON equality (the integer 1 differs from the float 1.0); comparisons
//   read numbers as doubles and are false for non-numbers and NaN.
// - evaluate_bitmap: the exact set of matching slots from a MetadataIndex, or nullopt when the
//   index cannot answer (the caller then falls back to matches). Numbers are keyed by their
//   double value in the index, so there the integer 1 and the float 1.0 are the same key.
// - indexed_range: for a single comparison with a bound (Gte, Lte, Gt, Lt) on a field with a
//   numeric index, the same set as evaluate_bitmap gives, counted and tested slot by slot
//   without being listed; nullopt for every other filter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <roaring/roaring.hh>

#include "common/json_value.h"
#include "vector/metadata/indexed_range.h"
#include "vector/metadata/metadata_index.h"

namespace vesk {

namespace metadata_filter_detail {
template <class T, class Variant>
struct is_alternative : std::false_type {};
template <class T, class... Alternatives>
struct is_alternative<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::same_as<T, Alternatives> || ...)> {};
}  // namespace metadata_filter_detail

class MetadataFilter {
  template <class T, class Variant>
  using is_alternative = metadata_filter_detail::is_alternative<T, Variant>;

 public:
  struct Eq {
    std::string field;
    JsonValue value;
    friend bool operator==(const Eq&, const Eq&) = default;
  };
  struct Ne {
    std::string field;
    JsonValue value;
    friend bool operator==(const Ne&, const Ne&) = default;
  };
  struct Gte {
    std::string field;
    double bound;
    friend bool operator==(const Gte&, const Gte&) = default;
  };
  struct Lt {
    std::string field;
    double bound;
    friend bool operator==(const Lt&, const Lt&) = default;
  };
  struct Gt {
    std::string field;
    double bound;
    friend bool operator==(const Gt&, const Gt&) = default;
  };
  struct Lte {
    std::string field;
    double bound;
    friend bool operator==(const Lte&, const Lte&) = default;
  };
  struct In {
    std::string field;
    std::vector<JsonValue> values;
    friend bool operator==(const In&, const In&) = default;
  };
  struct Contains {
    std::string field;
    std::string substring;
    friend bool operator==(const Contains&, const Contains&) = default;
  };
  struct And {
    std::vector<MetadataFilter> filters;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    std::vector<MetadataFilter> filters;
    friend bool operator==(const Or&, const Or&) = default;
  };
  // Owns its inner filter on the heap; copies are deep. Not(a Not) copies it: nesting a
  // negation takes Not(MetadataFilter(Not(...))).
  struct Not {
    explicit Not(MetadataFilter inner);
    Not(const Not& other);
    Not(Not&&) noexcept = default;
    Not& operator=(const Not& other);
    Not& operator=(Not&&) noexcept = default;
    ~Not();
    const MetadataFilter& inner() const { return *inner_; }
    friend bool operator==(const Not& a, const Not& b);

   private:
    std::unique_ptr<MetadataFilter> inner_;
  };

  using Node = std::variant<Eq, Ne, Gte, Lt, Gt, Lte, In, Contains, And, Or, Not>;

  // Implicit from any one condition.
  template <class Condition>
    requires is_alternative<Condition, Node>::value
  MetadataFilter(Condition condition) : node_(std::move(condition)) {}

  const Node& node() const { return node_; }

  bool matches(const JsonValue& metadata) const;
  std::optional<Roaring> evaluate_bitmap(const MetadataIndex& index) const;
  std::optional<IndexedRange> indexed_range(const MetadataIndex& index) const;

  friend bool operator==(const MetadataFilter&, const MetadataFilter&) = default;

 private:
  // Record evaluation of this node, which is not a Not.
  bool condition_matches(const JsonValue& metadata) const;

  Node node_;
};

}  // namespace vesk
