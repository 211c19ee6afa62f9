// Raising Python exceptions from binding code: each function sets the Python error and throws
// the nanobind exception that carries it back to the interpreter. Store errors map to ValueError
// or RuntimeError by their message. Damage an open recovered around becomes warnings.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "vector/store/open_damage.h"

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

// Raises the store error as ValueError when its message contains "dimension", "not found" or
// "does not exist", otherwise as RuntimeError.
[[noreturn]] void raise_store_error(const Error& error);

// A RuntimeWarning for each piece of damage an open recovered around, so that lost writes are
// never silent; where the warning filters turn it into an error, that error is raised.
void warn_of_damage(const std::vector<OpenDamage>& damage);

// The value of a store result, or the store error raised through raise_store_error.
template <class T>
T unwrap(Result<T> result) {
  if (!result) raise_store_error(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace vesk::py
