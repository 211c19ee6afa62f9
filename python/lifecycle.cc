// VectorDatabase methods that manage the database as a whole: flush, close, the context manager,
// compact, optimize and merge_from. Each holds the store lock exclusively (merge_from also the
// other database's, shared) with the interpreter lock held throughout.
#include <functional>
#include <mutex>
#include <shared_mutex>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "arguments.h"
#include "database.h"
#include "errors.h"
#include "fast_call.h"

namespace vesk::py {

namespace {

void flush_store(VectorDatabase& db) {
  unwrap(db.write([](VectorStore& store) { return store.flush(); }));
}

nb::object flush(VectorDatabase& db) {
  flush_store(db);
  return nb::none();
}

// Flushes, then swaps an empty in-memory store of the same dimension into the lock object: the
// old store goes, and with it its files and its file lock. A failing flush leaves it open.
nb::object close(VectorDatabase& db) {
  unwrap(db.write([&](VectorStore& store) -> Result<void> {
    if (auto flushed = store.flush(); !flushed) return flushed;
    auto empty = VectorStoreOptions().with_dimensions(db.dimensions).build();
    if (!empty) return std::unexpected(empty.error());
    store = std::move(*empty);
    return {};
  }));
  return nb::none();
}

nb::object enter_context(VectorDatabase& db) { return nb::find(db); }

constexpr char kExitDoc[] =
    "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
    "Flush; an exception raised in the block propagates.";
nb::object exit_context(VectorDatabase& db, const Arguments<3>&) {
  flush_store(db);
  return nb::bool_(false);
}

nb::object compact(VectorDatabase& db) {
  return nb::int_(unwrap(db.write([](VectorStore& store) { return store.compact(); })));
}

nb::object optimize(VectorDatabase& db) {
  return nb::int_(unwrap(db.write([](VectorStore& store) { return store.optimize(); })));
}

// Both locks in ascending address order of the lock objects, whichever database is the target,
// so that two threads merging two databases into each other cannot deadlock.
constexpr char kMergeFromDoc[] =
    "merge_from($self, other, key_prefix=None)\n--\n\n"
    "Copy every record of other whose id (prefixed by key_prefix) is not stored here;\n"
    "returns how many were copied. Persisted by the next flush.";
nb::object merge_from(VectorDatabase& db, const Arguments<2>& a) {
  if (!nb::isinstance<VectorDatabase>(a[0]) || !nb::inst_ready(a[0])) {
    raise_type_error("argument 'other': expected VectorDatabase");
  }
  VectorDatabase& other = *nb::inst_ptr<VectorDatabase>(a[0]);
  const std::optional<std::string> prefix = optional_str("key_prefix", a[1]);
  if (other.inner == db.inner) raise_value_error("cannot merge a database into itself");
  db.refuse_in_forked_child();
  RwLock& own = db.inner->lock;
  RwLock& theirs = other.inner->lock;
  std::unique_lock<RwLock> own_guard(own, std::defer_lock);
  std::shared_lock<RwLock> their_guard(theirs, std::defer_lock);
  if (std::less<RwLock*>()(&own, &theirs)) {
    own_guard.lock();
    their_guard.lock();
  } else {
    their_guard.lock();
    own_guard.lock();
  }
  return nb::int_(unwrap(db.inner->store.merge_from_with_prefix(other.inner->store, prefix)));
}

PyMethodDef kMethods[] = {
    method_def<VectorDatabase, flush>(
        "flush", "flush($self)\n--\n\n"
        "Write everything to disk: compacts first when many records are deleted, then saves the\n"
        "records, vectors and indexes and empties the write-ahead log. Writes nothing when\n"
        "nothing changed since the last flush."),
    method_def<VectorDatabase, close>(
        "close", "close($self)\n--\n\n"
        "Flush, then release the files and the file lock. The object stays usable as an empty\n"
        "in-memory database."),
    method_def<VectorDatabase, enter_context>("__enter__", "__enter__($self)\n--\n\nReturn self."),
    method_def<VectorDatabase, kExitDoc, exit_context>(),
    method_def<VectorDatabase, compact>(
        "compact", "compact($self)\n--\n\n"
        "Remove deleted records and rebuild the index; returns how many were removed. Persisted\n"
        "by the next flush."),
    method_def<VectorDatabase, optimize>(
        "optimize", "optimize($self)\n--\n\n"
        "Gather the index into one segment; returns the vectors gathered (0 when nothing was\n"
        "merged). Persisted by the next flush."),
    method_def<VectorDatabase, kMergeFromDoc, merge_from>(),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void bind_lifecycle(nb::class_<VectorDatabase>& cls) { add_methods(cls, kMethods); }

}  // namespace vesk::py
