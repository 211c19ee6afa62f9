/*
 * Implements the non-template half of the fast-call bindings: matching a fast call's argument
 * array to parameter names, turning a nanobind builtin exception into the matching Python error,
 * and installing method tables and properties on a class. match_arguments fills its output in
 * three passes (positions, then keywords, then the required check), so a call with several faults
 * reports the first one found in that order. Every failure raises through errors.h and reaches the
 * interpreter by way of `guarded` in fast_call.h.
 */
#include "fast_call.h"

#include <string_view>

#include "common/str_cat.h"
#include "errors.h"

namespace vesk::py {

namespace {

// The view points into the UTF-8 buffer that the str object caches, so it is valid only while that
// object lives; here the kwnames tuple keeps it alive for the whole call.
std::string_view utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) throw nb::python_error();
  return {data, static_cast<size_t>(size)};
}

// The index of the parameter named `name`, or names.size().
size_t parameter_index(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return i;
  }
  return names.size();
}

}  // namespace

void match_arguments(std::string_view function, std::span<const std::string_view> names,
                     size_t positional, size_t required, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out) {
  const auto given = static_cast<size_t>(nargs);
  // Surplus positional arguments are rejected before any slot is written; for example positional =
  // 2 and three given gives "f() takes at most 2 positional arguments (3 given)".
  if (given > positional) {
    raise_type_error(str_cat(function, "() takes at most ", positional,
                             " positional argument", positional == 1 ? "" : "s", " (",
                             given, " given)"));
  }
  // Every slot past the positional ones starts null, so a non-null slot later means the parameter
  // already has a value.
  for (size_t i = 0; i < names.size(); ++i) out[i] = i < given ? args[i] : nullptr;
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < keywords; ++j) {
    const std::string_view name = utf8_view(PyTuple_GET_ITEM(kwnames, j));
    const size_t i = parameter_index(names, name);
    if (i == names.size()) {
      raise_type_error(
          str_cat(function, "() got an unexpected keyword argument '", name, "'"));
    }
    if (out[i]) {
      raise_type_error(str_cat("argument for ", function, "() given by name ('", name,
                               "') and position (", i + 1, ")"));
    }
    // In the fast-call convention, keyword values follow the nargs positional ones in kwnames
    // order. For names [a, b, c], f(1, c=3) has nargs = 1, kwnames = ("c",) and args[1] = 3, which
    // gives out = [1, null, 3].
    out[i] = args[nargs + j];
  }
  // Only the first `required` parameters must be present; a later one may stay null, which its
  // function reads as not given.
  for (size_t i = 0; i < required; ++i) {
    if (!out[i]) {
      raise_type_error(str_cat(function, "() missing required argument '",
                               names[i], "' (pos ", i + 1, ")"));
    }
  }
}

void set_builtin_error(const nb::builtin_exception& error) {
  // Any exception kind not listed below falls back to RuntimeError.
  PyObject* type = PyExc_RuntimeError;
  switch (error.type()) {
    case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
    case nb::exception_type::index_error: type = PyExc_IndexError; break;
    case nb::exception_type::key_error: type = PyExc_KeyError; break;
    case nb::exception_type::value_error: type = PyExc_ValueError; break;
    case nb::exception_type::type_error: type = PyExc_TypeError; break;
    case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
    case nb::exception_type::import_error: type = PyExc_ImportError; break;
    case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
    default: break;
  }
  PyErr_SetString(type, error.what());
}

void add_methods(nb::handle type, PyMethodDef* defs) {
  // Stops at the entry whose name is null, so the table must end with a zero entry.
  for (PyMethodDef* def = defs; def->ml_name; ++def) {
    // A method descriptor bound to the type checks `self` against it before the C function runs,
    // which is why fast_method can use typed_instance without its own type check.
    nb::object method = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), def));
    if (!method.is_valid()) throw nb::python_error();
    type.attr(def->ml_name) = method;
  }
}

void add_property(nb::handle type, const char* name, PyMethodDef* getter, PyMethodDef* setter,
                  PyMethodDef* deleter, const char* doc) {
  // Each accessor is an unbound function (null self), so property passes the instance as the first
  // argument and the accessor checks its type itself.
  auto function = [](PyMethodDef* def) -> nb::object {
    if (!def) return nb::none();
    nb::object f = nb::steal(PyCFunction_New(def, nullptr));
    if (!f.is_valid()) throw nb::python_error();
    return f;
  };
  nb::object property = nb::module_::import_("builtins").attr("property");
  type.attr(name) = property(function(getter), function(setter), function(deleter), doc);
}

}  // namespace vesk::py
