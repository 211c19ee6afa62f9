// The identifier and item iterators of VectorDatabase.
//
// Each holds a snapshot of the live identifiers taken when it was made and a reference to the
// database's locked store, and fetches one record per step, skipping identifiers deleted since.
#include <nanobind/stl/string.h>

#include "conversions.h"
#include "database.h"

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

nb::object next_id(VectorDatabaseIdIterator& it) {
  while (it.index < it.ids.size()) {
    const std::string& id = it.ids[it.index++];
    bool live;
    {
      std::shared_lock guard(it.inner->lock);
      live = it.inner->store.contains(id);
    }
    if (live) return nb::str(id.data(), id.size());
  }
  throw nb::stop_iteration();
}

nb::object next_item(VectorDatabaseIterator& it) {
  while (it.index < it.ids.size()) {
    const std::string& id = it.ids[it.index++];
    std::optional<StoredItem> item;
    {
      std::shared_lock guard(it.inner->lock);
      item = it.inner->store.get(id);
    }
    // Built from the copy after the lock is gone: creating Python objects can run arbitrary code
    // (a collection's finalizers), which must be free to write to this database.
    if (item) return record_to_py(*item);
  }
  throw nb::stop_iteration();
}

}  // namespace

void bind_id_iterator(nb::module_& m) {
  nb::class_<VectorDatabaseIdIterator>(
      m, "VectorDatabaseIdIterator",
      "Lazy iterator for VectorDatabase IDs.\n\n"
      "Memory efficient: iterates over IDs one at a time from a snapshot.\n"
      "Handles deletions during iteration gracefully (skips deleted IDs).")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &next_id);
}

void bind_iteration(nb::class_<VectorDatabase>& cls) {
  // The item iterator's type exists but is not a module attribute.
  nb::class_<VectorDatabaseIterator>(
      cls, "VectorDatabaseIterator",
      "Lazy iterator for VectorDatabase items.\n\n"
      "Enables `for item in db:` syntax with true lazy evaluation.\n"
      "Memory efficient: stores only IDs (~20MB for 1M items), fetches vectors one at a time.\n"
      "Handles items deleted during iteration gracefully (skips them).")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &next_item);
  cls.def("ids", [](const VectorDatabase& db) { return VectorDatabaseIdIterator{snapshot(db)}; },
          nb::sig("def ids(self)"), "An iterator over the ids of the live records, in insertion order.")
      .def("__iter__", [](const VectorDatabase& db) { return VectorDatabaseIterator{snapshot(db)}; });
}

}  // namespace vesk::py
