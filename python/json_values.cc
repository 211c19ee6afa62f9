#include "json_values.h"

#include "common/str_cat.h"
#include "conversions.h"
#include "errors.h"

namespace vesk::py {

namespace {

// A container nested deeper than the limit is refused; the conversions recurse on the C stack.
void check_depth(size_t depth) {
  if (depth > kMaxMetadataDepth) {
    raise_value_error(str_cat("Metadata nesting exceeds ", kMaxMetadataDepth, " levels"));
  }
}

// `depth` is the nesting level a container at this position has (1 for the outermost).
JsonValue to_json(nb::handle obj, size_t depth) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return JsonValue();
  if (PyBool_Check(o)) return JsonValue::boolean(o == Py_True);
  if (PyUnicode_Check(o)) return JsonValue::string(str_argument(o));
  if (PyFloat_CheckExact(o)) return JsonValue::number(PyFloat_AS_DOUBLE(o));
  // Held from here on: the conversion may run user code (__index__, __float__, or that of an
  // element) which drops the caller's reference.
  nb::object held = nb::borrow(obj);
  if (PyLong_Check(o) || (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_index)) {
    if (PyObject* index = PyNumber_Index(o)) {
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
      Py_DECREF(index);
      if (!overflow && !(value == -1 && PyErr_Occurred())) return JsonValue::integer(value);
    }
    PyErr_Clear();
  }
  if (!PyDict_Check(o) && !PyList_Check(o)) {
    const double value = PyFloat_AsDouble(o);
    if (!(value == -1.0 && PyErr_Occurred())) return JsonValue::number(value);
    PyErr_Clear();
  }
  if (PyDict_Check(o)) {
    check_depth(depth);
    JsonValue::Object members;
    members.reserve(static_cast<size_t>(PyDict_GET_SIZE(o)));
    // The value is held while it converts. PyDict_Next reads the dict's current table on every
    // step, so a dict changed meanwhile is still walked safely; a change of size is refused as
    // the interpreter's own dict iteration refuses it.
    const Py_ssize_t size = PyDict_GET_SIZE(o);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        raise_type_error(str_cat("metadata keys must be str, not '", short_type_name(key), "'"));
      }
      std::string name = str_argument(key);
      members.emplace_back(std::move(name), to_json(nb::borrow(value), depth + 1));
      if (PyDict_GET_SIZE(o) != size) {
        raise_error(PyExc_RuntimeError, "dictionary changed size during iteration");
      }
    }
    return JsonValue::object(std::move(members));
  }
  if (PyList_Check(o)) {
    check_depth(depth);
    JsonValue::Array elements;
    elements.reserve(static_cast<size_t>(PyList_GET_SIZE(o)));
    // Indexed each time: the list may change size while its elements are converted.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      elements.push_back(to_json(nb::borrow(PyList_GET_ITEM(o, i)), depth + 1));
    }
    return JsonValue::array(std::move(elements));
  }
  raise_value_error(str_cat("Unsupported type '", short_type_name(o),
                            "' for metadata. Supported: str, int, float, bool, None, list, dict"));
}

nb::object to_python(const JsonValue& value, size_t depth) {
  switch (value.type()) {
    case JsonValue::Type::Null:
      return nb::none();
    case JsonValue::Type::Bool:
      return nb::bool_(value.as_bool());
    case JsonValue::Type::UInt:
      if (value.as_uint() > static_cast<uint64_t>(INT64_MAX)) {
        return checked(PyFloat_FromDouble(static_cast<double>(value.as_uint())));
      }
      return checked(PyLong_FromUnsignedLongLong(value.as_uint()));
    case JsonValue::Type::Int:
      return checked(PyLong_FromLongLong(value.as_int()));
    case JsonValue::Type::Float:
      return checked(PyFloat_FromDouble(value.as_float()));
    case JsonValue::Type::String:
      return checked(new_str(value.as_string()));
    case JsonValue::Type::Array: {
      check_depth(depth);
      nb::object list = checked(PyList_New(0));
      for (const JsonValue& element : value.as_array()) {
        nb::object converted = to_python(element, depth + 1);
        if (PyList_Append(list.ptr(), converted.ptr()) != 0) throw nb::python_error();
      }
      return list;
    }
    case JsonValue::Type::Object: {
      check_depth(depth);
      nb::object dict = checked(PyDict_New());
      for (const auto& [key, member] : value.as_object()) {
        nb::object name = checked(new_str(key));
        nb::object converted = to_python(member, depth + 1);
        if (PyDict_SetItem(dict.ptr(), name.ptr(), converted.ptr()) != 0) throw nb::python_error();
      }
      return dict;
    }
  }
  return nb::none();
}

}  // namespace

JsonValue pyobject_to_json(nb::handle obj) { return to_json(obj, 1); }

nb::object json_to_pyobject(const JsonValue& value) { return to_python(value, 1); }

}  // namespace vesk::py
