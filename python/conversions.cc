#include "conversions.h"

#include <cstring>

#include "common/str_cat.h"
#include "errors.h"

namespace vesk::py {

namespace {

// numpy.ndarray, once NumPy has been imported by anyone; an object can only be an array then.
PyTypeObject* ndarray_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  PyObject* numpy = PyImport_GetModule(nb::str("numpy").ptr());
  if (!numpy) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* found = PyObject_GetAttrString(numpy, "ndarray");
  Py_DECREF(numpy);
  if (!found || !PyType_Check(found)) {
    PyErr_Clear();
    Py_XDECREF(found);
    return nullptr;
  }
  type = reinterpret_cast<PyTypeObject*>(found);  // kept for the life of the process
  return type;
}

// A buffer view released on scope exit.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  // Takes the buffer of a NumPy array of native float32 elements with `ndim` dimensions.
  bool take_float32_array(nb::handle obj, int ndim) {
    PyTypeObject* type = ndarray_type();
    if (!type || !PyObject_TypeCheck(obj.ptr(), type)) return false;
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return view_.ndim == ndim && view_.itemsize == 4 && is_native_float(view_.format);
  }
  bool contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }
  const Py_buffer& view() const { return view_; }

 private:
  static bool is_native_float(const char* format) {
    if (!format) return false;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    return std::strcmp(format, "f") == 0;
  }
  Py_buffer view_{};
  bool held_ = false;
};

// The elements of a sequence other than str, held as a list or tuple for the scope's duration;
// not valid() when the object is no such sequence.
class FastSequence {
 public:
  explicit FastSequence(nb::handle obj) {
    if (!PySequence_Check(obj.ptr()) || PyUnicode_Check(obj.ptr())) return;
    fast_ = nb::steal(PySequence_Fast(obj.ptr(), ""));
    if (!fast_.is_valid()) PyErr_Clear();
  }
  bool valid() const { return fast_.is_valid(); }
  size_t size() const { return static_cast<size_t>(PySequence_Fast_GET_SIZE(fast_.ptr())); }
  PyObject* operator[](size_t i) const {
    return PySequence_Fast_GET_ITEM(fast_.ptr(), static_cast<Py_ssize_t>(i));
  }

 private:
  nb::object fast_;
};

std::vector<std::vector<float>> rows_of(const Buffer& buffer) {
  const auto rows = static_cast<size_t>(buffer.view().shape[0]);
  const auto cols = static_cast<size_t>(buffer.view().shape[1]);
  const auto* data = static_cast<const float*>(buffer.view().buf);
  std::vector<std::vector<float>> out(rows);
  for (size_t r = 0; r < rows; ++r) out[r].assign(data + r * cols, data + (r + 1) * cols);
  return out;
}

std::optional<std::vector<std::vector<float>>> read_sequence_of_sequences(nb::handle obj) {
  FastSequence sequence(obj);
  if (!sequence.valid()) return std::nullopt;
  std::vector<std::vector<float>> out;
  out.reserve(sequence.size());
  for (size_t i = 0; i < sequence.size(); ++i) {
    // Held: converting the row's numbers may change the outer list.
    auto row = read_number_sequence(nb::borrow(sequence[i]));
    if (!row) return std::nullopt;
    out.push_back(std::move(*row));
  }
  return out;
}

std::vector<std::vector<float>> extract_2d(nb::handle obj, const char* shape_message) {
  Buffer buffer;
  if (buffer.take_float32_array(obj, 2)) {
    if (!buffer.contiguous()) raise_value_error("2D array must be contiguous");
    return rows_of(buffer);
  }
  auto rows = read_sequence_of_sequences(obj);
  if (!rows) raise_value_error(shape_message);
  return std::move(*rows);
}

// Interned key strings of the result and record dictionaries, made once per process (kept only
// when every one of them could be made).
struct DictKeys {
  PyObject* id = PyUnicode_InternFromString("id");
  PyObject* distance = PyUnicode_InternFromString("distance");
  PyObject* score = PyUnicode_InternFromString("score");
  PyObject* metadata = PyUnicode_InternFromString("metadata");
  PyObject* vector = PyUnicode_InternFromString("vector");
  bool complete() const { return id && distance && score && metadata && vector; }
};
const DictKeys& keys() {
  static const DictKeys* made = nullptr;
  if (!made) {
    auto* k = new DictKeys();
    if (!k->complete()) {
      delete k;  // the strings that were made stay interned
      throw nb::python_error();
    }
    made = k;
  }
  return *made;
}

void set_item(PyObject* dict, PyObject* key, PyObject* value) {
  if (!value) throw nb::python_error();
  const int status = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  if (status != 0) throw nb::python_error();
}

PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* float_list(const std::vector<float>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) throw nb::python_error();
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* value = PyFloat_FromDouble(values[i]);
    if (!value) {
      Py_DECREF(list);
      throw nb::python_error();
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), value);
  }
  return list;
}

}  // namespace

std::string_view short_type_name(PyObject* o) {
  std::string_view name = Py_TYPE(o)->tp_name;
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::optional<std::vector<float>> read_number_sequence(nb::handle obj) {
  FastSequence sequence(obj);
  if (!sequence.valid()) return std::nullopt;
  std::vector<float> out;
  out.reserve(sequence.size());
  // The size is read on every step: converting an element runs its __float__, which may resize
  // the caller's list.
  for (size_t i = 0; i < sequence.size(); ++i) {
    PyObject* item = sequence[i];
    double value;
    if (PyFloat_CheckExact(item)) {
      value = PyFloat_AS_DOUBLE(item);
    } else {
      nb::object held = nb::borrow(item);  // the list may drop it while it converts
      value = PyFloat_AsDouble(held.ptr());
      if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
    }
    out.push_back(static_cast<float>(value));
  }
  return out;
}

std::vector<float> extract_query_vector(nb::handle obj) {
  Buffer buffer;
  if (buffer.take_float32_array(obj, 1)) {
    if (!buffer.contiguous()) {
      raise_value_error("Invalid numpy array: The given array is not contiguous");
    }
    const auto* data = static_cast<const float*>(buffer.view().buf);
    return std::vector<float>(data, data + buffer.view().shape[0]);
  }
  auto values = read_number_sequence(obj);
  if (!values) raise_value_error("query must be a list of floats or 1D numpy array (dtype=float32)");
  return std::move(*values);
}

std::vector<float> vector_argument(nb::handle obj) {
  Buffer buffer;
  if (buffer.take_float32_array(obj, 1) && buffer.contiguous()) {
    const auto* data = static_cast<const float*>(buffer.view().buf);
    return std::vector<float>(data, data + buffer.view().shape[0]);
  }
  if (auto values = read_number_sequence(obj)) return std::move(*values);
  raise_type_error(str_cat("'", short_type_name(obj.ptr()), "' object is not a sequence of numbers"));
}

std::string str_argument(nb::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    raise_type_error(str_cat("'", short_type_name(obj.ptr()), "' object cannot be converted to 'str'"));
  }
  Py_ssize_t size;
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
  for (size_t i = 0; i < sequence.size(); ++i) out.push_back(str_argument(sequence[i]));
  return out;
}

std::vector<std::vector<float>> extract_multi_vector_query(nb::handle obj) {
  return extract_2d(obj, "multi-vector query must be a 2D numpy array or list of lists");
}

std::vector<std::vector<float>> extract_batch_queries(nb::handle obj) {
  return extract_2d(obj, "queries must be a 2D numpy array or list of lists");
}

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

// A new reference from a C API call, or the Python error it set.
nb::object checked(PyObject* created) {
  if (!created) throw nb::python_error();
  return nb::steal(created);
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

double distance_to_score(float distance, Metric metric) {
  const double d = distance;
  switch (metric) {
    case Metric::Cosine:
      return 1.0 - d;
    case Metric::InnerProduct:
      return -d;
    case Metric::L2:
      break;
  }
  return 1.0 / (1.0 + d);
}

nb::list results_to_py(const std::vector<SearchResult>& results, Metric metric) {
  const DictKeys& k = keys();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(results.size()));
  if (!list) throw nb::python_error();
  nb::list out = nb::steal<nb::list>(list);
  for (size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    PyObject* dict = PyDict_New();
    if (!dict) throw nb::python_error();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), dict);
    set_item(dict, k.id, new_str(r.id));
    set_item(dict, k.distance, PyFloat_FromDouble(r.distance));
    set_item(dict, k.score, PyFloat_FromDouble(distance_to_score(r.distance, metric)));
    set_item(dict, k.metadata, json_to_pyobject(r.metadata).release().ptr());
  }
  return out;
}

nb::dict record_to_py(const StoredItem& item) {
  const DictKeys& k = keys();
  nb::dict dict;
  set_item(dict.ptr(), k.id, new_str(item.id));
  set_item(dict.ptr(), k.vector, float_list(item.vector));
  set_item(dict.ptr(), k.metadata, json_to_pyobject(item.metadata).release().ptr());
  return dict;
}

std::vector<std::vector<float>> call_embedding_fn(nb::handle function,
                                                  const std::vector<std::string>& texts) {
  nb::list arguments;
  for (const std::string& text : texts) arguments.append(checked(new_str(text)));
  nb::object returned = function(arguments);

  Buffer buffer;
  if (buffer.take_float32_array(returned, 2)) {
    const auto rows = static_cast<size_t>(buffer.view().shape[0]);
    if (rows != texts.size()) {
      raise_value_error(
          str_cat("embedding_fn returned ", rows, " vectors for ", texts.size(), " documents"));
    }
    if (!buffer.contiguous()) raise_value_error("embedding_fn returned non-contiguous array");
    return rows_of(buffer);
  }
  auto rows = read_sequence_of_sequences(returned);
  if (!rows) {
    raise_value_error("embedding_fn must return a 2D numpy array or list of lists of floats");
  }
  if (rows->size() != texts.size()) {
    raise_value_error(str_cat("embedding_fn returned ", rows->size(), " vectors for ",
                              texts.size(), " documents"));
  }
  return std::move(*rows);
}

void raise_store_error(const Error& error) {
  const std::string& message = error.message();
  const bool value_error = message.find("dimension") != std::string::npos ||
                           message.find("not found") != std::string::npos ||
                           message.find("does not exist") != std::string::npos;
  raise_error(value_error ? PyExc_ValueError : PyExc_RuntimeError, message);
}

}  // namespace vesk::py

namespace vesk::py {

uint64_t to_unsigned(nb::handle obj, uint64_t max) {
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  if (value > max) raise_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  return value;
}

}  // namespace vesk::py
