// Metadata between Python objects and JSON values. Runs with the interpreter lock held; failures
// throw the nanobind exception that becomes the Python one.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

#include "common/json_value.h"

namespace vesk::py {

namespace nb = nanobind;

// Deepest nesting of dicts and lists that metadata (and a filter's operand) may have; deeper
// values are refused with ValueError "Metadata nesting exceeds 100 levels". The conversions
// recurse on the C stack, so they bound it themselves instead of trusting the interpreter's
// recursion limit, which a caller may raise far beyond what the stack holds.
inline constexpr size_t kMaxMetadataDepth = 100;

// Holds its own reference to every container and value it walks, so user code run by a
// conversion (__index__, __float__) may change or free the caller's containers.
JsonValue pyobject_to_json(nb::handle obj);
nb::object json_to_pyobject(const JsonValue& value);

}  // namespace vesk::py
