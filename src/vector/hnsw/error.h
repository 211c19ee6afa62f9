// HNSWError: the error value of the graph and segment layers.
//
// Each variant carries the fields of its display text; display() gives the text that the store
// wraps into its own error. Variants are listed in their fixed order (index() is stable).
// Storage covers many kinds of failure, so it also carries the store's code for its kind (damaged
// bytes unless said otherwise); the code never shows in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "common/error.h"

namespace vesk {

class HNSWError {
 public:
  struct DimensionMismatch { size_t expected; size_t actual; };
  struct VectorNotFound { uint32_t id; };
  struct NodeNotFound { uint32_t id; };
  struct InvalidLevel { size_t level; size_t max_levels; };
  struct EmptyIndex {};
  struct InvalidSearchParams { size_t k; size_t ef; };
  struct InvalidVector {};
  struct InvalidBatchSize { size_t count; };
  struct Storage { std::string text; ErrorCode code = ErrorCode::Corruption; };
  struct Serialization { std::string text; };
  struct Io { std::string text; };
  struct InvalidParams { std::string text; };
  struct Internal { std::string text; };

  using Variant = std::variant<DimensionMismatch, VectorNotFound, NodeNotFound, InvalidLevel,
                               EmptyIndex, InvalidSearchParams, InvalidVector, InvalidBatchSize,
                               Storage, Serialization, Io, InvalidParams, Internal>;

  template <typename V>
  HNSWError(V variant) : variant_(std::move(variant)) {}

  template <typename V>
  bool is() const { return std::holds_alternative<V>(variant_); }
  template <typename V>
  const V& as() const { return std::get<V>(variant_); }
  const Variant& variant() const { return variant_; }

  std::string display() const;

 private:
  Variant variant_;
};

template <typename T>
using HNSWResult = std::expected<T, HNSWError>;

}  // namespace vesk
