/*
 * Implements deep-copying ownership for Not and record evaluation for the filter tree. matches
 * strips leading Not layers and then dispatches on the node through the visitor in
 * condition_matches. And and Or call matches again for each child, so nesting costs stack depth
 * only through those combinators.
 */
#include "vector/metadata/metadata_filter.h"

#include <string_view>

namespace vesk {

MetadataFilter::Not::Not(MetadataFilter inner)
    : inner_(std::make_unique<MetadataFilter>(std::move(inner))) {}

// Copies the inner filter into a new allocation, and that copy recurses through the whole subtree.
MetadataFilter::Not::Not(const Not& other) : inner_(std::make_unique<MetadataFilter>(*other.inner_)) {}

MetadataFilter::Not& MetadataFilter::Not::operator=(const Not& other) {
  // Skips the copy on self-assignment.
  if (this != &other) inner_ = std::make_unique<MetadataFilter>(*other.inner_);
  return *this;
}

MetadataFilter::Not::~Not() = default;

bool operator==(const MetadataFilter::Not& a, const MetadataFilter::Not& b) {
  // Compares the inner filters by value, not by pointer.
  return *a.inner_ == *b.inner_;
}

bool MetadataFilter::matches(const JsonValue& metadata) const {
  // Not chains are peeled iteratively: each level flips the answer once.
  const MetadataFilter* filter = this;
  bool inverted = false;
  // Not(Not(Gt)) takes two passes, leaving inverted false, so the result is Gt's own.
  while (const auto* negation = std::get_if<Not>(&filter->node_)) {
    filter = &negation->inner();
    inverted = !inverted;
  }
  // Comparing with != flips the answer exactly when an odd number of Nots was peeled.
  return filter->condition_matches(metadata) != inverted;
}

namespace {

// Typed number comparison: false when the field is absent, not a number, or either side is NaN
// (every ordered comparison with NaN is false).
template <class Compare>
bool compare_number(const JsonValue* field, double bound, Compare compare) {
  return field != nullptr && field->is_number() && compare(field->as_double(), bound);
}

// An absent field never matches, and an empty list matches nothing.
bool equals_any(const JsonValue* field, const std::vector<JsonValue>& values) {
  if (field == nullptr) return false;
  for (const JsonValue& value : values) {
    if (*field == value) return true;
  }
  return false;
}

}  // namespace

bool MetadataFilter::condition_matches(const JsonValue& metadata) const {
  struct Evaluate {
    const JsonValue& metadata;

    bool operator()(const Eq& c) const {
      const JsonValue* field = metadata.find(c.field);
      return field != nullptr && *field == c.value;
    }
    bool operator()(const Ne& c) const {
      const JsonValue* field = metadata.find(c.field);
      // The complement of Eq: a record without the field matches.
      return field == nullptr || !(*field == c.value);
    }
    bool operator()(const Gte& c) const {
      return compare_number(metadata.find(c.field), c.bound, std::greater_equal<double>());
    }
    bool operator()(const Lt& c) const {
      return compare_number(metadata.find(c.field), c.bound, std::less<double>());
    }
    bool operator()(const Gt& c) const {
      return compare_number(metadata.find(c.field), c.bound, std::greater<double>());
    }
    bool operator()(const Lte& c) const {
      return compare_number(metadata.find(c.field), c.bound, std::less_equal<double>());
    }
    bool operator()(const In& c) const { return equals_any(metadata.find(c.field), c.values); }
    bool operator()(const Contains& c) const {
      const JsonValue* field = metadata.find(c.field);
      // Only string fields qualify; an empty substring matches every string field, since find("")
      // returns 0.
      return field != nullptr && field->is_string() &&
             std::string_view(field->as_string()).find(c.substring) != std::string_view::npos;
    }
    bool operator()(const And& c) const {
      // An And with no filters matches everything; the loop stops at the first failing child.
      for (const MetadataFilter& filter : c.filters) {
        if (!filter.matches(metadata)) return false;
      }
      return true;
    }
    bool operator()(const Or& c) const {
      // An Or with no filters matches nothing; the loop stops at the first match.
      for (const MetadataFilter& filter : c.filters) {
        if (filter.matches(metadata)) return true;
      }
      return false;
    }
    // std::visit needs an overload for every alternative; this one negates the inner result.
    bool operator()(const Not& c) const { return !c.inner().matches(metadata); }
  };
  return std::visit(Evaluate{metadata}, node_);
}

}  // namespace vesk
