#include "node_names.h"

#include <cstring>

#include "conversions.h"

namespace vesk::py {

namespace {

bool names(PyObject* str, const std::string& name) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (!text) {
    PyErr_Clear();
    return false;
  }
  return static_cast<size_t>(size) == name.size() && std::memcmp(text, name.data(), name.size()) == 0;
}

}  // namespace

NodeNames::~NodeNames() {
  for (PyObject* str : strs_) Py_XDECREF(str);
}

NodeNames::Lookup NodeNames::look_up(const EdgeStore& edges, std::vector<uint32_t> nodes) const {
  Lookup lookup{std::move(nodes), {}};
  for (uint32_t node : lookup.nodes) {
    const std::string& name = edges.node_name(node);
    if (node >= strs_.size() || !strs_[node] || !names(strs_[node], name)) {
      lookup.missing.emplace_back(node, name);
    }
  }
  return lookup;
}

void NodeNames::fill(const Lookup& lookup) {
  for (const auto& [node, name] : lookup.missing) {
    if (node >= strs_.size()) strs_.resize(node + 1, nullptr);
    PyObject* str = checked(new_str(name)).release().ptr();
    Py_XDECREF(strs_[node]);
    strs_[node] = str;
  }
}

nb::object NodeNames::list(const Lookup& lookup) {
  fill(lookup);
  // The references are taken before the list is made: making it may run a collection, whose
  // finalizers could query the database and replace entries of the cache.
  std::vector<PyObject*> items(lookup.nodes.size());
  for (size_t i = 0; i < items.size(); ++i) {
    items[i] = strs_[lookup.nodes[i]];
    Py_INCREF(items[i]);
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) {
    for (PyObject* item : items) Py_DECREF(item);
    throw nb::python_error();
  }
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i]);
  }
  return nb::steal(list);
}

}  // namespace vesk::py
