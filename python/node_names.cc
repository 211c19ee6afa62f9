/*
 * Keeps the str objects of NodeNames. look_up lists the nodes whose str is absent or belongs to
 * another numbering. fill makes those strs and puts them into strs_, and list turns a lookup into
 * a Python list of the cached objects. A lookup has to be filled before its strs are read, because
 * list and str index strs_ directly by the lookup's node numbers.
 */
#include "node_names.h"

#include "conversions.h"

namespace vesk::py {

NodeNames::~NodeNames() { clear(); }

void NodeNames::clear() {
  // Py_XDECREF is used because slots that were never filled hold null.
  for (PyObject* str : strs_) Py_XDECREF(str);
  strs_.clear();
  numbering_ = 0;
}

NodeNames::Lookup NodeNames::look_up(const EdgeStore& edges, std::vector<uint32_t> nodes) const {
  Lookup lookup{edges.numbering(), std::move(nodes), {}};
  const bool current = lookup.numbering == numbering_;
  for (uint32_t node : lookup.nodes) {
    if (!current || node >= strs_.size() || !strs_[node]) {
      lookup.missing.emplace_back(node, edges.node_name(node));
    }
  }
  return lookup;
}

void NodeNames::fill(const Lookup& lookup) {
  if (lookup.numbering != numbering_) {
    clear();
    numbering_ = lookup.numbering;
  }
  for (const auto& [node, name] : lookup.missing) {
    if (node >= strs_.size()) strs_.resize(node + 1, nullptr);
    PyObject* str = checked(new_str(name)).release().ptr();
    // Releases any str left by an earlier fill; the slot then owns the reference made just above.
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
