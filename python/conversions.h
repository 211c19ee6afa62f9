// Conversions between Python values and the store's types, and the mapping of store errors to
// Python exceptions. Every function here runs with the interpreter lock held and reports
// failures by throwing the nanobind exception that becomes the Python one.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "distance/metric.h"
#include "vector/store/search_result.h"
#include "vector/store/vector_store.h"

namespace vesk::py {

namespace nb = nanobind;

// A 1-D float32 NumPy array (contiguous, else "Invalid numpy array: ...") or any sequence of
// numbers other than str; else ValueError "query must be a list of floats or 1D numpy array
// (dtype=float32)".
std::vector<float> extract_query_vector(nb::handle obj);
// A contiguous 2-D float32 array (rows in memory order) or a sequence of sequences of numbers.
std::vector<std::vector<float>> extract_multi_vector_query(nb::handle obj);
std::vector<std::vector<float>> extract_batch_queries(nb::handle obj);
// A sequence of numbers, or nullopt when `obj` is not one (the caller chooses the message).
std::optional<std::vector<float>> read_number_sequence(nb::handle obj);
// A vector argument of a write: a contiguous 1-D float32 array is copied directly, anything else
// must be a sequence of numbers, else TypeError.
std::vector<float> vector_argument(nb::handle obj);

// The name of the object's type without its module ("ndarray" for numpy.ndarray).
std::string_view short_type_name(PyObject* obj);

// A str, else TypeError.
std::string str_argument(nb::handle obj);
// A sequence (not a str itself) of str, else TypeError.
std::vector<std::string> str_list_argument(nb::handle obj);

// Deepest nesting of dicts and lists that metadata (and a filter's operand) may have; deeper
// values are refused with ValueError "Metadata nesting exceeds 100 levels". The conversions
// recurse on the C stack, so they bound it themselves instead of trusting the interpreter's
// recursion limit, which a caller may raise far beyond what the stack holds.
inline constexpr size_t kMaxMetadataDepth = 100;

// Holds its own reference to every container and value it walks, so user code run by a
// conversion (__index__, __float__) may change or free the caller's containers.
JsonValue pyobject_to_json(nb::handle obj);
nb::object json_to_pyobject(const JsonValue& value);

double distance_to_score(float distance, Metric metric);
nb::list results_to_py(const std::vector<SearchResult>& results, Metric metric);
// The record dictionary {"id", "vector", "metadata"} of get, items and iteration.
nb::dict record_to_py(const StoredItem& item);

// Calls `function` once with the list of texts; returns one vector per text.
std::vector<std::vector<float>> call_embedding_fn(nb::handle function,
                                                  const std::vector<std::string>& texts);

// Raises the store error as ValueError when its message contains "dimension", "not found" or
// "does not exist", otherwise as RuntimeError.
[[noreturn]] void raise_store_error(const Error& error);

// The value of a store result, or the store error raised through raise_store_error.
template <class T>
T unwrap(Result<T> result) {
  if (!result) raise_store_error(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace vesk::py

namespace vesk::py {
// An integer from 0 to `max` (through __index__): TypeError for a non-integer, OverflowError for
// a value out of range.
uint64_t to_unsigned(nb::handle obj, uint64_t max);
}  // namespace vesk::py
