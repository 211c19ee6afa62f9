/*
 * Provides the basic conversions shared by the argument and buffer code: short type names for
 * messages, str to UTF-8, lists of str, and integers through __index__. Failures leave as
 * TypeError or OverflowError, either as the pending Python error thrown through nb::python_error
 * or from the raise_ helpers, so that `named` can add an argument name in front.
 */
#include "conversions.h"

#include "buffers.h"
#include "common/str_cat.h"
#include "errors.h"

namespace vesk::py {

std::string_view short_type_name(PyObject* o) {
  std::string_view name = Py_TYPE(o)->tp_name;
  const size_t dot = name.rfind('.');
  // A dotted tp_name such as "numpy.ndarray" becomes "ndarray"; a name without a dot, such as
  // "int", is returned whole.
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::string str_argument(nb::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    raise_type_error(str_cat("'", short_type_name(obj.ptr()), "' object cannot be converted to 'str'"));
  }
  Py_ssize_t size;
  // The buffer belongs to the str object, so it is copied; a str holding a lone surrogate fails
  // here with UnicodeEncodeError.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (!utf8) throw nb::python_error();
  return std::string(utf8, static_cast<size_t>(size));
}

std::vector<std::string> str_list_argument(nb::handle obj) {
  FastSequence sequence(obj);
  if (!sequence.valid()) {
    raise_type_error(str_cat("'", short_type_name(obj.ptr()), "' object is not a list of str"));
  }
  std::vector<std::string> out;
  out.reserve(sequence.size());
  // A non-str element raises TypeError naming its type but not its position.
  for (size_t i = 0; i < sequence.size(); ++i) out.push_back(str_argument(sequence[i]));
  return out;
}

PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

uint64_t to_unsigned(nb::handle obj, uint64_t max) {
  // Accepts int and any object with __index__; a float is refused with TypeError.
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  // Negative values and values above 2**64-1 were already refused by CPython; this step enforces
  // the caller's tighter `max`.
  if (value > max) raise_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  return value;
}

}  // namespace vesk::py
