// The identifier and item iterators of VectorDatabase.
//
// Each holds a snapshot of the live identifiers taken when it was made and a reference to the
// database's locked store, and fetches one record per step, skipping identifiers deleted since.
#include <nanobind/stl/string.h>

#include "database.h"
#include "fast_call.h"
#include "results.h"

namespace vesk::py {

namespace {

struct IteratorState {
  std::shared_ptr<VectorDatabaseInner> inner;
  std::vector<std::string> ids;
  size_t index = 0;
};

struct VectorDatabaseIdIterator : IteratorState {};
struct VectorDatabaseIterator : IteratorState {};

IteratorState snapshot(const VectorDatabase& db) {
  return IteratorState{db.inner, db.read([](const VectorStore& store) { return store.ids(); }), 0};
}

// The next live identifier, or null (with no error set) at the end.
PyObject* next_id(PyObject* self) {
  return guarded([&]() -> nb::object {
    auto& it = typed_instance<VectorDatabaseIdIterator>(self);
    while (it.index < it.ids.size()) {
      const std::string& id = it.ids[it.index++];
      bool live;
      {
        std::shared_lock guard(it.inner->lock);
        live = it.inner->store.contains(id);
      }
      if (live) return nb::str(id.data(), id.size());
    }
    return nb::object();
  });
}

// The next live record's dictionary, or null (with no error set) at the end.
PyObject* next_item(PyObject* self) {
  return guarded([&]() -> nb::object {
    auto& it = typed_instance<VectorDatabaseIterator>(self);
    while (it.index < it.ids.size()) {
      const std::string& id = it.ids[it.index++];
      std::optional<StoredItem> item;
      {
        std::shared_lock guard(it.inner->lock);
        item = it.inner->store.get(id);
      }
      // Built from the copy after the lock is gone: creating Python objects can run arbitrary
      // code (a collection's finalizers), which must be free to write to this database.
      if (item) return record_to_py(*item);
    }
    return nb::object();
  });
}

PyType_Slot kIdIteratorSlots[] = {{Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                                  {Py_tp_iternext, reinterpret_cast<void*>(next_id)},
                                  {0, nullptr}};
PyType_Slot kItemIteratorSlots[] = {{Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                                    {Py_tp_iternext, reinterpret_cast<void*>(next_item)},
                                    {0, nullptr}};

nb::object ids(VectorDatabase& db) { return nb::cast(VectorDatabaseIdIterator{snapshot(db)}); }

PyMethodDef kIterationMethods[] = {
    method_def<VectorDatabase, ids>(
        "ids", "ids($self)\n--\n\nAn iterator over the ids of the live records, in insertion order."),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyObject* database_iter_slot(PyObject* self) {
  return guarded(
      [&] { return nb::cast(VectorDatabaseIterator{snapshot(typed_instance<VectorDatabase>(self))}); });
}

void bind_id_iterator(nb::module_& m) {
  nb::class_<VectorDatabaseIdIterator>(
      m, "VectorDatabaseIdIterator",
      "Lazy iterator for VectorDatabase IDs.\n\n"
      "Memory efficient: iterates over IDs one at a time from a snapshot.\n"
      "Handles deletions during iteration gracefully (skips deleted IDs).",
      nb::type_slots(kIdIteratorSlots));
}

void bind_iteration(nb::class_<VectorDatabase>& cls) {
  // The item iterator's type exists but is not a module attribute.
  nb::class_<VectorDatabaseIterator>(
      cls, "VectorDatabaseIterator",
      "Lazy iterator for VectorDatabase items.\n\n"
      "Enables `for item in db:` syntax with true lazy evaluation.\n"
      "Memory efficient: stores only IDs (~20MB for 1M items), fetches vectors one at a time.\n"
      "Handles items deleted during iteration gracefully (skips them).",
      nb::type_slots(kItemIteratorSlots));
  add_methods(cls, kIterationMethods);
}

}  // namespace vesk::py
