/*
 * Recursive descent from a FilterSource to a MetadataFilter tree. parse_document picks "$and",
 * "$or" or "$not" by precedence and recurses into nested documents with depth + 1, either through
 * parse_filter_list or directly for "$not". A document with none of these keys goes to
 * parse_conditions, which turns each field entry into conditions through parse_operator. Every
 * step returns a Result, and a failing visitor stops the source's walk, so the first error in
 * document order is the one reported.
 */
#include "vector/metadata/filter_parser.h"

#include <string_view>
#include <utility>
#include <vector>

#include "common/str_cat.h"
#include "vector/metadata/json_filter_source.h"

namespace vesk {

namespace {

// Declared ahead because parse_filter_list and parse_document call each other.
Result<MetadataFilter> parse_document(const FilterSource& document, size_t depth);

// The elements of a "$and" / "$or" list, each a nested filter document.
Result<std::vector<MetadataFilter>> parse_filter_list(const FilterSource& list, size_t depth,
                                                      std::string_view not_a_list,
                                                      std::string_view not_a_dict) {
  // for_each_element may only be called on a list, so the kind is checked before the walk.
  if (!list.is_list()) return Fail(ErrorCode::InvalidArgument, std::string(not_a_list));
  std::vector<MetadataFilter> filters;
  auto parsed = list.for_each_element([&](const FilterSource& element) -> Result<void> {
    if (!element.is_dict()) return Fail(ErrorCode::InvalidArgument, std::string(not_a_dict));
    // Each element is one level deeper; an element of a top-level "$and" is at depth 2.
    auto filter = parse_document(element, depth + 1);
    // Returning the failure from the visitor stops for_each_element, which hands it back for the
    // check below.
    if (!filter) return std::unexpected(filter.error());
    filters.push_back(std::move(*filter));
    return {};
  });
  if (!parsed) return std::unexpected(parsed.error());
  return filters;
}

// Comparison is Gt, Gte, Lt or Lte, each built from a field and a double bound; a bound of the
// wrong type, such as "$gt": "5", fails with the source's own message.
template <class Comparison>
Result<MetadataFilter> parse_comparison(std::string field, const FilterSource& operand) {
  auto bound = operand.to_double();
  if (!bound) return std::unexpected(bound.error());
  return Comparison{std::move(field), *bound};
}

Result<MetadataFilter> parse_operator(std::string_view field, std::string_view op,
                                      const FilterSource& operand) {
  std::string name(field);
  // $eq and $ne keep the operand as JSON, so evaluation uses typed equality rather than a numeric
  // comparison.
  if (op == "$eq" || op == "$ne") {
    auto value = operand.to_json();
    if (!value) return std::unexpected(value.error());
    if (op == "$eq") return MetadataFilter::Eq{std::move(name), std::move(*value)};
    return MetadataFilter::Ne{std::move(name), std::move(*value)};
  }
  if (op == "$gt") return parse_comparison<MetadataFilter::Gt>(std::move(name), operand);
  if (op == "$gte") return parse_comparison<MetadataFilter::Gte>(std::move(name), operand);
  if (op == "$lt") return parse_comparison<MetadataFilter::Lt>(std::move(name), operand);
  if (op == "$lte") return parse_comparison<MetadataFilter::Lte>(std::move(name), operand);
  if (op == "$in") {
    auto values = operand.to_json_list();
    if (!values) return std::unexpected(values.error());
    return MetadataFilter::In{std::move(name), std::move(*values)};
  }
  if (op == "$contains") {
    auto substring = operand.to_text();
    if (!substring) return std::unexpected(substring.error());
    return MetadataFilter::Contains{std::move(name), std::move(*substring)};
  }
  // Reached by any key that is not one of the operators above, for instance "$regex".
  return Fail(ErrorCode::InvalidArgument, str_cat("Unknown filter operator: ", op));
}

// Field conditions of a document without "$and", "$or" or "$not".
Result<MetadataFilter> parse_conditions(const FilterSource& document) {
  std::vector<MetadataFilter> conditions;
  // Collects each successful condition; a failed one is returned, and that stops both the inner
  // and the outer walk.
  auto add = [&](Result<MetadataFilter> condition) -> Result<void> {
    if (!condition) return std::unexpected(condition.error());
    conditions.push_back(std::move(*condition));
    return {};
  };
  auto parsed = document.for_each_entry([&](std::string_view field, const FilterSource& value) {
    // An operator dictionary adds one condition per operator: {"age": {"$gt": 1, "$lt": 5}} yields
    // Gt and then Lt, and an empty dictionary yields none.
    if (value.is_dict()) {
      return value.for_each_entry([&](std::string_view op, const FilterSource& operand) {
        return add(parse_operator(field, op, operand));
      });
    }
    auto json = value.to_json();
    // Wrapped explicitly so that every return of this lambda has the same Result<void> type.
    if (!json) return Result<void>(std::unexpected(json.error()));
    return add(MetadataFilter::Eq{std::string(field), std::move(*json)});
  });
  if (!parsed) return std::unexpected(parsed.error());
  // {"a": 1} yields the bare Eq, while {} yields an And with no filters, which matches every
  // record.
  if (conditions.size() == 1) return std::move(conditions.front());
  return MetadataFilter::And{std::move(conditions)};
}

Result<MetadataFilter> parse_document(const FilterSource& document, size_t depth) {
  // The top level is 1, so 100 nested levels are accepted and the 101st document fails before any
  // of its keys are read.
  if (depth > MAX_FILTER_DEPTH) {
    return Fail(ErrorCode::InvalidArgument,
                str_cat("Filter nesting exceeds ", MAX_FILTER_DEPTH, " levels"));
  }
  // "$and" wins over every other key, so {"$and": [...], "x": 1} ignores "x".
  if (auto all = document.member("$and")) {
    auto filters = parse_filter_list(*all, depth, "$and must be an array of filters",
                                     "Each $and element must be a dict");
    if (!filters) return std::unexpected(filters.error());
    return MetadataFilter::And{std::move(*filters)};
  }
  if (auto any = document.member("$or")) {
    auto filters = parse_filter_list(*any, depth, "$or must be an array of filters",
                                     "Each $or element must be a dict");
    if (!filters) return std::unexpected(filters.error());
    return MetadataFilter::Or{std::move(*filters)};
  }
  if (auto negated = document.member("$not")) {
    if (!negated->is_dict()) return Fail(ErrorCode::InvalidArgument, "$not must be a filter dict");
    auto inner = parse_document(*negated, depth + 1);
    // The inner error is passed up unchanged.
    if (!inner) return inner;
    return MetadataFilter::Not(std::move(*inner));
  }
  return parse_conditions(document);
}

}  // namespace

// The top-level dictionary counts as depth 1.
Result<MetadataFilter> parse_filter(const FilterSource& document) { return parse_document(document, 1); }

// The temporary source refers to `document` and lives only for the call.
Result<MetadataFilter> parse_filter(const JsonValue& document) {
  return parse_filter(JsonFilterSource(document));
}

}  // namespace vesk
