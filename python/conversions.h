// Conversions of scalar Python values: strings, lists of strings and unsigned integers, and the
// small helpers for making Python objects that the other conversions share. Runs with the
// interpreter lock held; failures throw the nanobind exception that becomes the Python one.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::py {

namespace nb = nanobind;

// The name of the object's type without its module ("ndarray" for numpy.ndarray).
std::string_view short_type_name(PyObject* obj);

// A str, else TypeError.
std::string str_argument(nb::handle obj);
// A sequence (not a str itself) of str, else TypeError.
std::vector<std::string> str_list_argument(nb::handle obj);

// An integer from 0 to `max` (through __index__): TypeError for a non-integer, OverflowError for
// a value out of range.
uint64_t to_unsigned(nb::handle obj, uint64_t max);

// A new str object (a new reference, or null with the Python error set).
PyObject* new_str(std::string_view s);
// A new reference from a C API call, or the Python error it set.
inline nb::object checked(PyObject* created) {
  if (!created) throw nb::python_error();
  return nb::steal(created);
}

}  // namespace vesk::py
