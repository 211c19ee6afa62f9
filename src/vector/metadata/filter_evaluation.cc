// Index evaluation of MetadataFilter: answers a filter from the field index with the exact set of
// matching slots, or nullopt when the index cannot tell (the caller then evaluates records).
//
// Values of a kind the index does not hold (null, arrays, objects), conditions the index cannot
// express (Ne, Contains, Not) and fields without an index of the required kind give nullopt:
// records holding such values are not in the index, so only record evaluation is exact there.
#include <cfloat>
#include <limits>

#include "vector/metadata/metadata_filter.h"

namespace vesk {

namespace {

// Why an equality lookup gave no set.
enum class Lookup {
  Found,
  // The field's index has the right kind but no entry for the value: no live record holds it.
  Missing,
  // The index cannot tell: no field index, another kind, or a value kind that is never indexed.
  Unanswerable,
};

struct EqualityLookup {
  Lookup outcome;
  const Roaring* slots = nullptr;
};

EqualityLookup lookup_equal(const MetadataIndex& index, const std::string& field, const JsonValue& value) {
  const FieldIndex* field_index = index.get(field);
  if (field_index == nullptr) return {Lookup::Unanswerable};
  const Roaring* slots = nullptr;
  if (value.is_bool()) {
    const BooleanIndex* booleans = field_index->boolean();
    if (booleans == nullptr) return {Lookup::Unanswerable};
    slots = &booleans->docs(value.as_bool());
  } else if (value.is_number()) {
    const NumericIndex* numbers = field_index->numeric();
    if (numbers == nullptr) return {Lookup::Unanswerable};
    slots = numbers->get_eq(value.as_double());
  } else if (value.is_string()) {
    const KeywordIndex* keywords = field_index->keyword();
    if (keywords == nullptr) return {Lookup::Unanswerable};
    slots = keywords->get(value.as_string());
  } else {
    return {Lookup::Unanswerable};
  }
  return slots == nullptr ? EqualityLookup{Lookup::Missing} : EqualityLookup{Lookup::Found, slots};
}

std::optional<Roaring> evaluate_equal(const MetadataIndex& index, const MetadataFilter::Eq& eq) {
  EqualityLookup lookup = lookup_equal(index, eq.field, eq.value);
  if (lookup.outcome != Lookup::Found) return std::nullopt;
  return *lookup.slots;
}

// A missing value contributes nothing (exact: a record holding it would be indexed under it);
// an unanswerable one makes the whole In unanswerable.
std::optional<Roaring> evaluate_in(const MetadataIndex& index, const MetadataFilter::In& in) {
  std::vector<const Roaring*> found;
  for (const JsonValue& value : in.values) {
    EqualityLookup lookup = lookup_equal(index, in.field, value);
    if (lookup.outcome == Lookup::Unanswerable) return std::nullopt;
    if (lookup.outcome == Lookup::Found) found.push_back(lookup.slots);
  }
  if (found.empty()) return Roaring();
  return Roaring::fastunion(found.size(), found.data());
}

// The field's range when the node is a comparison with a bound (Gte, Lte, Gt, Lt).
struct RangeCondition {
  const std::string* field;
  RangeBounds bounds;
};

std::optional<RangeCondition> range_condition(const MetadataFilter::Node& node) {
  constexpr double largest = DBL_MAX;
  constexpr double infinity = std::numeric_limits<double>::infinity();
  using F = MetadataFilter;
  if (const auto* c = std::get_if<F::Gte>(&node)) {
    return RangeCondition{&c->field, {c->bound, true, largest, true}};
  }
  if (const auto* c = std::get_if<F::Lte>(&node)) {
    return RangeCondition{&c->field, {-largest, true, c->bound, true}};
  }
  if (const auto* c = std::get_if<F::Gt>(&node)) {
    return RangeCondition{&c->field, {c->bound, false, infinity, true}};
  }
  if (const auto* c = std::get_if<F::Lt>(&node)) {
    return RangeCondition{&c->field, {-infinity, true, c->bound, false}};
  }
  return std::nullopt;
}

std::optional<IndexedRange> indexed_range_of(const MetadataIndex& index,
                                             const RangeCondition& range) {
  const FieldIndex* field_index = index.get(*range.field);
  const NumericIndex* numbers = field_index == nullptr ? nullptr : field_index->numeric();
  if (numbers == nullptr) return std::nullopt;
  return IndexedRange(*numbers, range.bounds);
}

// Intersection (And) or union (Or) of the sub-filters' sets; nullopt as soon as one is.
std::optional<Roaring> combine(const MetadataIndex& index, const std::vector<MetadataFilter>& filters,
                               bool intersect) {
  std::optional<Roaring> combined;
  for (const MetadataFilter& filter : filters) {
    std::optional<Roaring> slots = filter.evaluate_bitmap(index);
    if (!slots) return std::nullopt;
    if (!combined) {
      combined = std::move(slots);
    } else if (intersect) {
      *combined &= *slots;
    } else {
      *combined |= *slots;
    }
  }
  return combined;
}

}  // namespace

std::optional<Roaring> MetadataFilter::evaluate_bitmap(const MetadataIndex& index) const {
  if (std::optional<RangeCondition> range = range_condition(node_)) {
    std::optional<IndexedRange> indexed = indexed_range_of(index, *range);
    if (!indexed) return std::nullopt;
    return indexed->slots();
  }
  struct Evaluate {
    const MetadataIndex& index;

    std::optional<Roaring> operator()(const Eq& c) const { return evaluate_equal(index, c); }
    std::optional<Roaring> operator()(const In& c) const { return evaluate_in(index, c); }
    // An empty And matches every record, which the index cannot list.
    std::optional<Roaring> operator()(const And& c) const { return combine(index, c.filters, true); }
    std::optional<Roaring> operator()(const Or& c) const {
      if (c.filters.empty()) return Roaring();
      return combine(index, c.filters, false);
    }
    std::optional<Roaring> operator()(const Ne&) const { return std::nullopt; }
    std::optional<Roaring> operator()(const Contains&) const { return std::nullopt; }
    std::optional<Roaring> operator()(const Not&) const { return std::nullopt; }
    // Answered above.
    std::optional<Roaring> operator()(const Gte&) const { return std::nullopt; }
    std::optional<Roaring> operator()(const Lte&) const { return std::nullopt; }
    std::optional<Roaring> operator()(const Gt&) const { return std::nullopt; }
    std::optional<Roaring> operator()(const Lt&) const { return std::nullopt; }
  };
  return std::visit(Evaluate{index}, node_);
}

std::optional<IndexedRange> MetadataFilter::indexed_range(const MetadataIndex& index) const {
  std::optional<RangeCondition> range = range_condition(node_);
  if (!range) return std::nullopt;
  return indexed_range_of(index, *range);
}

}  // namespace vesk
