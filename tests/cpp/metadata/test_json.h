// Test helpers: JSON literals for metadata and filter documents, and a filter source that keeps
// the insertion order of its keys as a host-language dictionary does.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_value.h"
#include "vector/metadata/filter_source.h"

namespace vesk::testing {

using OrderedJson = nlohmann::ordered_json;

// Converts an ordered_json tree recursively, keeping unsigned, signed and float numbers apart and
// appending object members in the document's key order. Null and any other type become the default
// JsonValue, which the parser tests treat as null.
inline JsonValue to_json_value(const OrderedJson& j) {
  switch (j.type()) {
    case OrderedJson::value_t::boolean:
      return JsonValue::boolean(j.get<bool>());
    // nlohmann parses non-negative integer literals as number_unsigned, so "1" arrives here.
    case OrderedJson::value_t::number_unsigned:
      return JsonValue::unsigned_integer(j.get<uint64_t>());
    case OrderedJson::value_t::number_integer:
      return JsonValue::integer(j.get<int64_t>());
    case OrderedJson::value_t::number_float:
      return JsonValue::number(j.get<double>());
    case OrderedJson::value_t::string:
      return JsonValue::string(j.get<std::string>());
    case OrderedJson::value_t::array: {
      JsonValue::Array elements;
      for (const auto& e : j) elements.push_back(to_json_value(e));
      return JsonValue::array(std::move(elements));
    }
    case OrderedJson::value_t::object: {
      JsonValue::Object members;
      for (const auto& [k, v] : j.items()) members.emplace_back(k, to_json_value(v));
      return JsonValue::object(std::move(members));
    }
    default:
      return JsonValue();
  }
}

// A JsonValue from JSON text ("1" is an integer, "1.0" a float).
inline JsonValue json(std::string_view text) { return to_json_value(OrderedJson::parse(text)); }

// A document whose dictionaries are visited in insertion order.
class OrderedSource final : public FilterSource {
 public:
  // Holds a reference, so the ordered_json must outlive this source and every child it creates.
  explicit OrderedSource(const OrderedJson& j) : j_(j) {}
  bool is_dict() const override { return j_.is_object(); }
  bool is_list() const override { return j_.is_array(); }
  // Gives null for a missing key. A found member is wrapped in a new heap source over the same
  // node.
  std::unique_ptr<FilterSource> member(std::string_view key) const override {
    auto it = j_.find(std::string(key));
    return it == j_.end() ? nullptr : std::make_unique<OrderedSource>(*it);
  }
  // Visits keys in insertion order and returns the first visitor error at once, which lets the
  // parser report errors in source order.
  Result<void> for_each_entry(const EntryVisitor& visit) const override {
    for (const auto& [k, v] : j_.items()) {
      if (auto r = visit(k, OrderedSource(v)); !r) return r;
    }
    return {};
  }
  Result<void> for_each_element(const ElementVisitor& visit) const override {
    for (const auto& e : j_) {
      if (auto r = visit(OrderedSource(e)); !r) return r;
    }
    return {};
  }
  Result<JsonValue> to_json() const override { return to_json_value(j_); }
  Result<std::vector<JsonValue>> to_json_list() const override {
    // These messages are what parse_ordered reports, such as "TypeError: not a list" for $in on a
    // number.
    if (!j_.is_array()) return Fail(ErrorCode::InvalidArgument, "TypeError: not a list");
    return to_json_value(j_).as_array();
  }
  Result<double> to_double() const override {
    if (!j_.is_number()) return Fail(ErrorCode::InvalidArgument, "TypeError: not a float");
    return j_.get<double>();
  }
  Result<std::string> to_text() const override {
    if (!j_.is_string()) return Fail(ErrorCode::InvalidArgument, "TypeError: not a str");
    return j_.get<std::string>();
  }

 private:
  const OrderedJson& j_;
};

}  // namespace vesk::testing
