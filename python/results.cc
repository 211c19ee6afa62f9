/*
 * Builds the Python dictionaries of search results and stored records directly with the C API,
 * sharing one set of interned key strings made on first use. Each value is created and handed to
 * set_item, which consumes the reference. A failure raises the pending Python error, and the
 * partly built list or dict is released by whatever owns it.
 */
#include "results.h"

#include "conversions.h"
#include "json_values.h"

namespace vesk::py {

namespace {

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
  // made stays null after a failure, so the next call tries again; once set, the object is never
  // freed, and the keys live for the rest of the process.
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
  // A null value means making it failed and the error is already set; nothing is inserted.
  if (!value) throw nb::python_error();
  const int status = PyDict_SetItem(dict, key, value);
  // The reference is dropped whether or not the insert succeeded, because PyDict_SetItem takes its
  // own reference.
  Py_DECREF(value);
  if (status != 0) throw nb::python_error();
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

nb::list results_to_py(const std::vector<SearchResult>& results, Metric metric) {
  const DictKeys& k = keys();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(results.size()));
  if (!list) throw nb::python_error();
  nb::list out = nb::steal<nb::list>(list);
  for (size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    PyObject* dict = PyDict_New();
    if (!dict) throw nb::python_error();
    // The dict goes into the list before it is filled, so the list owns it, and an exception while
    // filling releases both through out.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), dict);
    set_item(dict, k.id, new_str(r.id));
    set_item(dict, k.distance, PyFloat_FromDouble(r.distance));
    // score is the metric's conversion of the same distance, so both keys describe one value.
    set_item(dict, k.score, PyFloat_FromDouble(metric.score(r.distance)));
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

}  // namespace vesk::py
