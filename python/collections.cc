// Named collections: separate persistent stores beneath a database's path. The collection N of
// the database with path B has the base path B/collections/N, so its database file is
// B/collections/N.vesk beside the other files of that base path.
//
// collection() hands out one object per name and caches it in the parent; collections() lists
// the database files on disk; delete_collection() removes every file of the collection, so that
// a new collection of the same name starts empty.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <nanobind/stl/string.h>

#include "arguments.h"
#include "common/str_cat.h"
#include "database.h"
#include "errors.h"
#include "fast_call.h"
#include "format/paths.h"
#include "format/wal.h"

namespace vesk::py {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNeedsPersistence = "Collections require persistent storage";
constexpr std::string_view kDatabaseSuffix = ".vesk";

// Not empty, and every character `_` or a letter or digit in the Unicode sense.
void check_collection_name(nb::handle name) {
  const Py_ssize_t length = PyUnicode_GetLength(name.ptr());
  if (length == 0) raise_value_error("Collection name cannot be empty");
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(name.ptr(), i);
    if (c != '_' && !Py_UNICODE_ISALNUM(c)) {
      raise_value_error("Collection name must contain only alphanumeric characters and underscores");
    }
  }
}

fs::path collections_dir(const VectorDatabase& db) { return fs::path(db.path) / "collections"; }

// The object of an open collection store, as the Python object of a new VectorDatabase.
nb::object collection_object(const VectorDatabase& parent, const fs::path& base, VectorStore store,
                             nb::handle embedding_fn) {
  VectorDatabase db;
  db.inner = std::make_shared<VectorDatabaseInner>(std::move(store));
  const std::string& raw = base.native();
  PyObject* text = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace");
  if (!text) throw nb::python_error();
  db.path = nb::cast<std::string>(nb::steal(text));
  db.dimensions = parent.dimensions;
  db.is_persistent = true;
  if (!absent(embedding_fn)) {
    db.embedding_fn = nb::borrow(embedding_fn);
  } else if (parent.embedding_fn.is_valid()) {
    db.embedding_fn = parent.embedding_fn;
  }
  return nb::cast(std::move(db));
}

// The cache's lock, taken with the interpreter lock released while waiting: the holder may need
// the interpreter lock (it builds Python objects) before it lets go.
template <class Guard>
Guard lock_cache(CollectionCache& cache) {
  const InterpreterUnlock unlocked;
  return Guard(cache.lock);
}

constexpr char kCollectionDoc[] =
    "collection($self, name, embedding_fn=None)\n--\n\n"
    "The named collection: a separate persistent database beneath this one's path, created\n"
    "on first use. Inherits the dimension and, unless one is given, the embedding function.";
nb::object collection(VectorDatabase& db, const Arguments<2>& a) {
  const std::string name = str_named("name", a[0]);
  check_collection_name(a[0]);
  if (!db.is_persistent) raise_value_error(kNeedsPersistence);
  CollectionCache& cache = *db.collections_cache;
  {
    auto guard = lock_cache<std::shared_lock<RwLock>>(cache);
    if (auto found = cache.entries.find(name); found != cache.entries.end()) return found->second;
  }
  auto guard = lock_cache<std::unique_lock<RwLock>>(cache);
  if (auto found = cache.entries.find(name); found != cache.entries.end()) return found->second;
  db.refuse_in_forked_child();  // opening creates and locks files beneath the database's path
  const fs::path base = collections_dir(db) / name;
  std::error_code ec;
  fs::create_directories(base.parent_path(), ec);
  if (ec) raise_error(PyExc_RuntimeError, "Failed to create collections directory: " + ec.message());
  VectorStore store = unwrap(VectorStoreOptions().with_dimensions(db.dimensions).open(base));
  warn_of_damage(store.open_damage());
  nb::object handle = collection_object(db, base, std::move(store), a[1]);
  cache.entries.emplace(name, handle);
  return handle;
}

nb::object collections(VectorDatabase& db) {
  nb::list out;
  if (!db.is_persistent) return out;
  const fs::path dir = collections_dir(db);
  std::error_code ec;
  if (!fs::exists(dir, ec) || ec) return out;
  fs::directory_iterator entries(dir, ec);
  if (ec) raise_error(PyExc_RuntimeError, "Failed to read collections: " + ec.message());
  std::vector<std::string> names;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::file_status status = entries->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(status)) continue;
    const std::string file = entries->path().filename().string();
    if (file.size() <= kDatabaseSuffix.size() || !file.ends_with(kDatabaseSuffix)) continue;
    names.push_back(file.substr(0, file.size() - kDatabaseSuffix.size()));
  }
  if (ec) raise_error(PyExc_RuntimeError, "Failed to read entry: " + ec.message());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Names that are not valid UTF-8 are not listed.
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (!text) {
      PyErr_Clear();
      continue;
    }
    out.append(nb::steal(text));
  }
  return out;
}

// Every file of the base path besides the database file: the log and its meta file, the vectors
// file, the records snapshot, temporaries a crash may have left, the segment directory, and the
// text index directory below the base path.
void remove_companions(const std::string& base) {
  std::error_code ignored;
  for (const std::string& file :
       {compute_wal_path(base), meta_path(compute_wal_path(base)), compute_vecs_path(base),
        compute_records_path(base), compute_records_path(base) + ".tmp",
        compute_vesk_path(base) + ".tmp"}) {
    fs::remove(file, ignored);
  }
  fs::remove_all(base + ".segments", ignored);
  fs::remove_all(fs::path(base) / "text_index", ignored);
  fs::remove(base, ignored);  // the base path's directory, when the text index left it empty
}

constexpr char kDeleteCollectionDoc[] =
    "delete_collection($self, name)\n--\n\n"
    "Delete the named collection and all of its files.";
nb::object delete_collection(VectorDatabase& db, const Arguments<1>& a) {
  if (!db.is_persistent) raise_value_error(kNeedsPersistence);
  const std::string name = str_named("name", a[0]);
  check_collection_name(a[0]);
  db.refuse_in_forked_child();
  const std::string base = (collections_dir(db) / name).string();
  const std::string database_file = compute_vesk_path(base);
  std::error_code ec;
  if (!fs::exists(database_file, ec) || ec) {
    raise_value_error(str_cat("Collection '", name, "' not found"));
  }
  if (!fs::remove(database_file, ec) || ec) {
    raise_error(PyExc_RuntimeError, "Failed to delete collection: " + ec.message());
  }
  remove_companions(base);
  CollectionCache& cache = *db.collections_cache;
  nb::object released;  // dropped after the lock: releasing it may run arbitrary code
  {
    auto guard = lock_cache<std::unique_lock<RwLock>>(cache);
    if (auto found = cache.entries.find(name); found != cache.entries.end()) {
      released = std::move(found->second);
      cache.entries.erase(found);
    }
  }
  return nb::none();
}

PyMethodDef kMethods[] = {
    method_def<VectorDatabase, kCollectionDoc, collection>(),
    method_def<VectorDatabase, collections>(
        "collections", "collections($self)\n--\n\n"
        "The names of the collections on disk, sorted."),
    method_def<VectorDatabase, kDeleteCollectionDoc, delete_collection>(),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void bind_collections(nb::class_<VectorDatabase>& cls) { add_methods(cls, kMethods); }

}  // namespace vesk::py
