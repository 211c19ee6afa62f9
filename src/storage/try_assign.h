// VESK_TRY_ASSIGN(target, expression): evaluates a Result-returning expression and moves its
// value into `target`, or returns its error from the enclosing function (whose return type is a
// Result). Keeps field-by-field decoders of untrusted bytes to one line per field.
#pragma once

#include <expected>
#include <utility>

#define VESK_TRY_ASSIGN(target, expression)                        \
  do {                                                             \
    auto vesk_try_result_ = (expression);                          \
    if (!vesk_try_result_) {                                       \
      return std::unexpected(std::move(vesk_try_result_).error()); \
    }                                                              \
    target = std::move(*vesk_try_result_);                         \
  } while (0)
