// VectorDatabase: the Python object of one open database.
//
// `inner` is the store behind its reader-writer lock, shared with the iterators so that they keep
// the store alive. Methods take the lock shared for reads and searches and exclusive for writes.
// Whenever a method releases the interpreter lock it does so before taking the store lock, and it
// never asks for the interpreter lock while holding the store lock, so the two cannot deadlock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "interpreter_unlock.h"
#include "node_names.h"
#include "rw_lock.h"
#include "vector/store/vector_store.h"

namespace vesk::py {

namespace nb = nanobind;

// Registered for the life of the object with the fork handlers (fork_safety.h).
struct VectorDatabaseInner {
  explicit VectorDatabaseInner(VectorStore store);
  ~VectorDatabaseInner();
  VectorDatabaseInner(const VectorDatabaseInner&) = delete;
  VectorDatabaseInner& operator=(const VectorDatabaseInner&) = delete;
  RwLock lock;
  VectorStore store;
};

// The collection objects a database has handed out, by name. Entries are touched only with the
// interpreter lock held; `lock` orders creation (shared to look up, exclusive to create).
struct CollectionCache {
  RwLock lock;
  std::map<std::string, nb::object> entries;
};

struct VectorDatabase {
  std::shared_ptr<VectorDatabaseInner> inner;
  std::string path;          // as given to open(); ":memory:" for in-memory databases
  uint64_t dimensions = 0;   // the dimension known at open time; 0 = not yet known
  bool is_persistent = false;
  bool is_multi_vector = false;
  nb::object embedding_fn;   // the caller's embedding function, or an empty handle
  std::unique_ptr<CollectionCache> collections_cache = std::make_unique<CollectionCache>();
  std::unique_ptr<NodeNames> node_names = std::make_unique<NodeNames>();

  // Runs fn(store) under the shared lock; the interpreter lock stays held.
  template <class Fn>
  auto read(Fn&& fn) const {
    std::shared_lock guard(inner->lock);
    return fn(std::as_const(inner->store));
  }
  // Runs fn(store) under the exclusive lock for a write, which reaches the database's files;
  // the interpreter lock stays held. Raises instead in a forked child (fork_safety.h).
  template <class Fn>
  auto write(Fn&& fn) {
    refuse_in_forked_child();
    return exclusive(std::forward<Fn>(fn));
  }
  // Runs fn(store) under the exclusive lock without the forked-child check: for changes that
  // never reach the files (the lazy index build, a search setting), and for text searches,
  // which skip their flush there themselves.
  template <class Fn>
  auto exclusive(Fn&& fn) {
    std::unique_lock guard(inner->lock);
    return fn(inner->store);
  }
  // As read/write, with the interpreter lock released while waiting for and holding the store
  // lock. `fn` must not touch Python objects.
  template <class Fn>
  auto read_released(Fn&& fn) const {
    const InterpreterUnlock unlocked;
    return read(std::forward<Fn>(fn));
  }
  template <class Fn>
  auto write_released(Fn&& fn) {
    refuse_in_forked_child();
    const InterpreterUnlock unlocked;
    return exclusive(std::forward<Fn>(fn));
  }
  // Whether this is a forked child's copy of a database whose files belong to the parent. Set
  // only while the child has a single thread, and never changed afterwards: no lock is needed.
  bool files_left_to_parent() const { return inner->store.files_left_to_parent(); }
  // Raises RuntimeError in a forked child's copy of a persistent database.
  void refuse_in_forked_child() const;
};

void bind_open(nb::module_& m);
void bind_database(nb::module_& m);
void bind_id_iterator(nb::module_& m);
// Adds ids() to the class and defines the item iterator's type.
void bind_iteration(nb::class_<VectorDatabase>& cls);
// iter(db): a new item iterator over a snapshot of the live identifiers.
PyObject* database_iter_slot(PyObject* self);
// Adds search, search_batch and _debug_search_timing to the class.
void bind_search(nb::class_<VectorDatabase>& cls);
// The lazy index build of a dense search: a store without index and more than 100 live records
// is indexed first.
void build_index_if_needed(VectorDatabase& db);
// Adds enable_sparse, has_sparse, set_sparse, set_hybrid_sparse, sparse_search and
// hybrid_sparse_search to the class.
void bind_sparse(nb::class_<VectorDatabase>& cls);
// Adds flush, close, the context manager, compact, optimize and merge_from to the class.
void bind_lifecycle(nb::class_<VectorDatabase>& cls);
// Adds collection, collections and delete_collection to the class.
void bind_collections(nb::class_<VectorDatabase>& cls);
// Adds enable_text_search, has_text_search, search_text and search_hybrid to the class.
void bind_hybrid(nb::class_<VectorDatabase>& cls);
// Adds the graph methods (add_edge, traverse, shortest_path, ...) to the class.
void bind_graph(nb::class_<VectorDatabase>& cls);

}  // namespace vesk::py
