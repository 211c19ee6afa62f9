/*
 * Converts one named argument of a native method into a C++ value, passing each conversion through
 * `named` so that the TypeError or OverflowError it raises starts with the argument's name. Most
 * optional_ functions return nullopt for a missing or None argument and otherwise call the
 * required form; optional_bool and optional_list do their own type check. Exact ints take a fast
 * path, and anything else goes through to_unsigned, which accepts any object with __index__.
 */
#include "arguments.h"

#include "common/str_cat.h"
#include "conversions.h"
#include "errors.h"

namespace vesk::py {

namespace {

// Runs `convert`; a TypeError or OverflowError it raises gets the argument's name in front.
template <class Convert>
auto named(const char* name, Convert&& convert) -> decltype(convert()) {
  // Only errors carrying those two types are renamed; the new message keeps the text of the
  // original error's value.
  try {
    return convert();
  } catch (nb::python_error& error) {
    for (PyObject* type : {PyExc_TypeError, PyExc_OverflowError}) {
      if (error.matches(type)) {
        raise_error(type, str_cat("argument '", name, "': ", nb::str(error.value()).c_str()));
      }
    }
    // Any other Python error, for example a ValueError from a user's __index__, propagates
    // unchanged.
    throw;
  }
}

bool is_negative(PyObject* integer) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
  // The overflow flag is -1 below LLONG_MIN and +1 above LLONG_MAX, so -2**70 counts as negative
  // and 2**70 does not.
  return overflow < 0 || (overflow == 0 && value < 0);
}

[[noreturn]] void raise_wrong_type(const char* name, nb::handle arg, const char* wanted) {
  raise_type_error(str_cat("argument '", name, "': '", short_type_name(arg.ptr()),
                           "' object cannot be converted to '", wanted, "'"));
}

}  // namespace

uint64_t unsigned_argument(const char* name, nb::handle arg, uint64_t max) {
  if (PyLong_CheckExact(arg.ptr())) {  // the common case, without __index__
    const unsigned long long value = PyLong_AsUnsignedLongLong(arg.ptr());
    // A result of ULLONG_MAX can be a real value, so only a set error marks failure; a value above
    // `max` also falls through to the slow path.
    if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) && value <= max) {
      return value;
    }
    // The error is cleared so that to_unsigned reports it again, this time with the argument's
    // name.
    PyErr_Clear();
  }
  // A negative integer is the wrong kind of value for a count, not an overflow.
  if (PyLong_Check(arg.ptr()) && is_negative(arg.ptr())) {
    raise_type_error(str_cat("argument '", name, "': can't convert negative int to unsigned"));
  }
  return named(name, [&] { return to_unsigned(arg, max); });
}

std::optional<uint64_t> optional_unsigned(const char* name, nb::handle arg, uint64_t max) {
  if (absent(arg)) return std::nullopt;
  return unsigned_argument(name, arg, max);
}

std::optional<float> optional_float32(const char* name, nb::handle arg) {
  if (absent(arg)) return std::nullopt;
  return float32_argument(name, arg);
}

float float32_argument(const char* name, nb::handle arg) {
  return named(name, [&] {
    const double value = PyFloat_AsDouble(arg.ptr());
    // A result of -1.0 is a valid float, so only a set error means the conversion failed; throwing
    // lets `named` add the prefix.
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<float>(value);
  });
}

std::optional<bool> optional_bool(const char* name, nb::handle arg) {
  if (absent(arg)) return std::nullopt;
  // bool cannot be subclassed, so 1 and 0 are refused and only the two singletons pass.
  if (!PyBool_Check(arg.ptr())) raise_wrong_type(name, arg, "PyBool");
  return arg.ptr() == Py_True;
}

std::string str_named(const char* name, nb::handle arg) {
  return named(name, [&] { return str_argument(arg); });
}

std::optional<std::string> optional_str(const char* name, nb::handle arg) {
  if (absent(arg)) return std::nullopt;
  return str_named(name, arg);
}

std::vector<std::string> str_list_named(const char* name, nb::handle arg) {
  return named(name, [&] { return str_list_argument(arg); });
}

std::optional<std::vector<std::string>> optional_str_list(const char* name, nb::handle arg) {
  if (absent(arg)) return std::nullopt;
  return str_list_named(name, arg);
}

nb::dict dict_argument(const char* name, nb::handle arg) {
  if (!PyDict_Check(arg.ptr())) raise_wrong_type(name, arg, "PyDict");
  // borrow adds a reference to the caller's dict rather than copying it.
  return nb::borrow<nb::dict>(arg);
}

std::optional<nb::dict> optional_dict(const char* name, nb::handle arg) {
  if (absent(arg)) return std::nullopt;
  return dict_argument(name, arg);
}

std::optional<nb::list> optional_list(const char* name, nb::handle arg) {
  if (absent(arg)) return std::nullopt;
  if (!PyList_Check(arg.ptr())) raise_wrong_type(name, arg, "PyList");
  return nb::borrow<nb::list>(arg);
}

}  // namespace vesk::py
