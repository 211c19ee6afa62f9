// Native functions and methods in the interpreter's fast-call convention with keywords.
//
// Every public function and method of the module is a plain PyMethodDef whose docstring starts
// with its text signature ("name($self, a, b=None)\n--\n\n"), so inspect.signature, help() and
// IDEs see the real parameters, and calls skip any overload dispatch: the arguments arrive as a
// C array and are matched to the parameter names here, which are read from that same text
// signature (text_signature.h). Every parameter reaches the function as an object, so each one
// is checked by the function itself with its own message.
//
// Bodies raise through the helpers of errors.h (C++ exceptions carrying a Python error);
// `guarded` turns them back into a set Python error and a null result at the C boundary.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "text_signature.h"

namespace vesk::py {

namespace nb = nanobind;

// Matches a fast call's arguments to the parameters: out[i] is the argument of names[i]
// (borrowed) or null when it was not given. Raises TypeError as the interpreter does for unknown,
// repeated, missing or surplus arguments.
void match_arguments(std::string_view function, std::span<const std::string_view> names,
                     size_t positional, size_t required, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out);

// Sets the Python error that a nanobind builtin exception stands for.
void set_builtin_error(const nb::builtin_exception& error);

// Runs `body` and returns its result as a new reference, or null with the Python error set when
// it raised.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release().ptr();
  } catch (nb::python_error& error) {
    error.restore();
  } catch (const nb::builtin_exception& error) {
    set_builtin_error(error);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

// The instance behind `self`, whose type the caller has already checked (a method descriptor
// or a type slot); TypeError for an instance that was never initialised (made by __new__ alone).
template <class T>
T& typed_instance(PyObject* self) {
  if (!nb::inst_ready(self)) {
    PyErr_SetString(PyExc_TypeError, "method called on an uninitialised object");
    throw nb::python_error();
  }
  return *nb::inst_ptr<T>(self);
}

// The instance behind an object of any type (a property accessor can be called with anything).
template <class T>
T& instance(PyObject* self) {
  if (!nb::isinstance<T>(self)) {
    PyErr_SetString(PyExc_TypeError, "descriptor requires a VectorDatabase object");
    throw nb::python_error();
  }
  return typed_instance<T>(self);
}

template <size_t N>
using Arguments = std::array<nb::handle, N>;

// The arguments of a fast call matched to the parameters of `Sig`.
template <const auto& Sig>
Arguments<Sig.names.size()> matched(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr size_t N = Sig.names.size();
  std::array<PyObject*, N> raw{};
  match_arguments(Sig.function, Sig.names, Sig.positional, Sig.required, args, nargs, kwnames,
                  raw.data());
  Arguments<N> handles;
  for (size_t i = 0; i < N; ++i) handles[i] = raw[i];
  return handles;
}

template <class Entry>
constexpr PyCFunction as_cfunction(Entry entry) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// The C entry point of a method with the parameters `Sig` whose body is
// `nb::object Body(T& self, const Arguments<N>& args)`.
template <class T, const auto& Sig, auto Body>
PyObject* fast_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  return guarded([&] {
    T& target = typed_instance<T>(self);
    return Body(target, matched<Sig>(args, nargs, kwnames));
  });
}

// The method table entry of a method with parameters, declared by its docstring `Doc` (a
// constexpr character array starting with the method's text signature).
template <class T, const auto& Doc, auto Body>
constexpr PyMethodDef method_def() {
  return {kNameOf<Doc>.data(), as_cfunction(&fast_method<T, kSignatureOf<Doc>, Body>),
          METH_FASTCALL | METH_KEYWORDS, Doc};
}

// The same for a module function, body `nb::object Body(const Arguments<N>& args)`.
template <const auto& Sig, auto Body>
PyObject* fast_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return guarded([&] { return Body(matched<Sig>(args, nargs, kwnames)); });
}
template <const auto& Doc, auto Body>
constexpr PyMethodDef function_def() {
  return {kNameOf<Doc>.data(), as_cfunction(&fast_function<kSignatureOf<Doc>, Body>),
          METH_FASTCALL | METH_KEYWORDS, Doc};
}

// The method table entry of a method without parameters, body `nb::object Body(T& self)`.
template <class T, auto Body>
PyObject* no_argument_method(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return Body(typed_instance<T>(self)); });
}
template <class T, auto Body>
constexpr PyMethodDef method_def(const char* name, const char* doc) {
  return {name, &no_argument_method<T, Body>, METH_NOARGS, doc};
}

// Adds the methods of `defs` (a static array ending in a zero entry) to the class `type`.
void add_methods(nb::handle type, PyMethodDef* defs);

// Adds a property to `type` whose accessors are native functions with text signatures; a null
// setter makes it read-only, `deleter` may raise.
void add_property(nb::handle type, const char* name, PyMethodDef* getter, PyMethodDef* setter,
                  PyMethodDef* deleter, const char* doc);

}  // namespace vesk::py
