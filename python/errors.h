// Raising Python exceptions from binding code: each function sets the Python error and throws
// the nanobind exception that carries it back to the interpreter.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace vesk::py {

[[noreturn]] inline void raise_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nanobind::python_error();
}
[[noreturn]] inline void raise_value_error(const std::string& message) {
  raise_error(PyExc_ValueError, message);
}
[[noreturn]] inline void raise_type_error(const std::string& message) {
  raise_error(PyExc_TypeError, message);
}

}  // namespace vesk::py
