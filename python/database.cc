// VectorDatabase: the class, its write methods and its read methods.
#include "database.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "arguments.h"
#include "buffers.h"
#include "common/str_cat.h"
#include "conversions.h"
#include "embedding.h"
#include "errors.h"
#include "fast_call.h"
#include "filters.h"
#include "json_values.h"
#include "parsing.h"
#include "results.h"

namespace vesk::py {

namespace {

constexpr const char* kNoEmbeddingFn =
    "No embedding function configured. Pass embedding_fn to open() or provide vectors directly.";

// Every path that turns documents into vectors goes through here, so a database opened without
// embedding_fn raises before any text is sent out. The returned reference lives as long as db.
const nb::object& require_embedding_fn(const VectorDatabase& db) {
  if (!db.embedding_fn.is_valid()) raise_value_error(kNoEmbeddingFn);
  return db.embedding_fn;
}

// The whole batch is written under one exclusive store lock with the interpreter lock released, so
// every item must already be plain C++ data; no Python object may be reached from inside the
// lambda.
size_t store_batch(VectorDatabase& db, std::vector<StoredItem> items) {
  auto slots = db.write_released(
      [&](VectorStore& store) { return store.set_batch(std::move(items)); });
  return unwrap(std::move(slots)).size();
}

// Element i of `metadatas` converted, or an empty object past its end. The length is the list's
// own, read again for every element: converting one may shrink the list.
JsonValue metadata_at(const std::optional<nb::list>& metadatas, size_t i) {
  // A missing metadatas list, or one shorter than ids, gives every remaining record an empty
  // object: with 3 ids and 1 metadata, records 1 and 2 get {}.
  if (!metadatas || i >= static_cast<size_t>(PyList_GET_SIZE(metadatas->ptr()))) {
    return JsonValue::empty_object();
  }
  // The element is borrowed, not owned. It is converted at once, before any other code can change
  // the list.
  return pyobject_to_json(PyList_GET_ITEM(metadatas->ptr(), static_cast<Py_ssize_t>(i)));
}

// set(ids=..., vectors=... or documents=..., metadatas=...)
size_t set_keyword_batch(VectorDatabase& db, const std::vector<std::string>& ids,
                         const nb::object& vectors, const std::optional<nb::list>& metadatas,
                         const std::optional<std::vector<std::string>>& documents) {
  // rows must end with one entry per id. Both branches below check that length, so rows[i] in the
  // loop further down is always in range.
  std::vector<std::vector<float>> rows;
  if (documents) {
    if (!vectors.is_none()) raise_value_error("Cannot provide both vectors and documents");
    // The embedding function is looked up before the length check, so a database without one
    // reports that even when the lengths also differ.
    const nb::object& embed = require_embedding_fn(db);
    if (ids.size() != documents->size()) {
      raise_value_error(str_cat("ids and documents must have same length: ", ids.size(), " vs ",
                                documents->size()));
    }
    // call_embedding_fn checks that it got one row per document, and the check just above makes
    // that one row per id.
    rows = call_embedding_fn(embed, *documents);
  } else {
    // A value that is not a sequence fails here and the message names its type: an int gives
    // "'int' object is not a sequence of vectors".
    if (!PySequence_Check(vectors.ptr())) {
      raise_type_error(
          str_cat("'", short_type_name(vectors.ptr()), "' object is not a sequence of vectors"));
    }
    // A float32 matrix is read in place; going row by row would make a NumPy view per row.
    if (Buffer matrix; matrix.take_float32_array(vectors, 2) && matrix.contiguous()) {
      rows = rows_of(matrix);
    } else {
      // Any other sequence, including an array that is not a contiguous 2-D float32 one, is
      // iterated, and each row is converted on its own.
      for (nb::handle row : nb::iter(vectors)) rows.push_back(vector_argument(row));
    }
    // The length is checked only after conversion, because an iterable's row count is known only
    // once it has been walked.
    if (ids.size() != rows.size()) {
      raise_value_error(str_cat("ids and vectors must have same length: ", ids.size(), " vs ",
                                rows.size()));
    }
  }
  std::vector<StoredItem> items;
  items.reserve(ids.size());
  // ids are copied because the caller keeps them, while rows and metadata are moved into the
  // items.
  for (size_t i = 0; i < ids.size(); ++i) {
    items.push_back(StoredItem{ids[i], std::move(rows[i]), metadata_at(metadatas, i)});
  }
  return store_batch(db, std::move(items));
}

// Multi-vector documents, each stored on its own in order; the first failure ends the call and
// leaves the documents before it stored.
size_t store_documents(VectorDatabase& db, std::vector<ParsedMultiVecItem> items) {
  // All documents are written under one exclusive lock with the interpreter lock released, so
  // parse_multi_vec_items must already have turned every Python value into C++ data.
  unwrap(db.write_released([&](VectorStore& store) -> Result<void> {
    for (ParsedMultiVecItem& item : items) {
      auto slot = store.store(std::move(item.id), item.vectors, std::move(item.metadata));
      if (!slot) return std::unexpected(slot.error());
    }
    return {};
  }));
  // items keeps its original size, because only the members of its elements were moved out.
  return items.size();
}

// Items of which some carry a text: text search is enabled when missing, then the items are
// written in order, each with its text when it has one; the first refused item ends the call and
// leaves the items before it written.
size_t store_items_with_text(VectorDatabase& db, std::vector<ParsedItem> parsed) {
  // The conversion into TextItem happens before the store lock is taken, because the write below
  // runs with the interpreter lock released.
  std::vector<TextItem> items;
  items.reserve(parsed.size());
  for (ParsedItem& item : parsed) {
    items.push_back({{std::move(item.id), std::move(item.vector), std::move(item.metadata)},
                     std::move(item.text)});
  }
  return unwrap(db.write_released([&](VectorStore& store) -> Result<size_t> {
    // Enabling and writing share one exclusive lock, so no other writer sees the text index
    // enabled with this batch still unwritten.
    if (auto enabled = store.enable_text_search_with_config(std::nullopt); !enabled) {
      return std::unexpected(enabled.error());
    }
    return store.set_batch_with_text(std::move(items));
  }));
}

// set([{"id": ..., "vector" or "document": ..., "metadata": ..., "text": ...}, ...]), or on a
// multi-vector database set([{"id": ..., "vectors": [[...], ...], "metadata": ...}, ...])
size_t set_items(VectorDatabase& db, nb::handle list) {
  // A multi-vector database accepts only the "vectors" dict form; the single-vector parse is never
  // tried for it.
  if (db.is_multi_vector) return store_documents(db, parse_multi_vec_items(list));
  std::vector<ParsedItem> parsed = parse_batch_items_with_text(list);
  std::vector<std::string> documents;
  bool has_text = false;
  // Documents are collected in item order so that the nth embedding row matches the nth item that
  // has a document. Items [doc A, vector, doc B] send [A, B], and rows 0 and 1 go to items 0 and
  // 2.
  for (const ParsedItem& item : parsed) {
    has_text |= item.text.has_value();
    if (item.document) documents.push_back(*item.document);
  }
  if (!documents.empty()) {
    // One embedding call covers every document. Its row count is checked against documents.size(),
    // so rows[next++] stays in range.
    auto rows = call_embedding_fn(require_embedding_fn(db), documents);
    size_t next = 0;
    for (ParsedItem& item : parsed) {
      if (item.document) item.vector = std::move(rows[next++]);
    }
  }
  // Text on any item sends the whole batch down the text path, including the items that have no
  // text.
  if (has_text) return store_items_with_text(db, std::move(parsed));
  std::vector<StoredItem> items;
  items.reserve(parsed.size());
  for (ParsedItem& item : parsed) {
    items.push_back(
        StoredItem{std::move(item.id), std::move(item.vector), std::move(item.metadata)});
  }
  return store_batch(db, std::move(items));
}

// set(id, vector=... or document=..., metadata=...)
size_t set_single(VectorDatabase& db, const std::string& id, const nb::object& vector,
                  const std::optional<nb::dict>& metadata,
                  const std::optional<std::string>& document) {
  // Exactly one of vector and document must be given. The two checks below cover the both and the
  // neither case.
  if (!vector.is_none() && document) raise_value_error("Cannot provide both vector and document");
  if (vector.is_none() && !document) {
    raise_value_error("vector or document required when id is a string");
  }
  // A single document is embedded as a one-element batch. Element 0 exists because
  // call_embedding_fn checks that exactly one row came back.
  std::vector<float> values =
      document ? std::move(call_embedding_fn(require_embedding_fn(db), {*document})[0])
               : vector_argument(vector);
  // The metadata is converted before the store lock is taken, so the exclusive section holds only
  // the store call.
  JsonValue meta = metadata ? pyobject_to_json(*metadata) : JsonValue::empty_object();
  // db.write keeps the interpreter lock held. For a single record that is cheaper than releasing
  // and taking it back again.
  unwrap(db.write(
      [&](VectorStore& store) { return store.set(id, std::move(values), std::move(meta)); }));
  return 1;
}

// The "name(signature)\n--\n\n" prefix is the CPython convention from which __text_signature__ is
// taken; the rest becomes __doc__.
constexpr char kSetDoc[] =
    "set($self, id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, "
    "metadatas=None, document=None, documents=None)\n--\n\n"
    "Insert or replace records; returns how many were written.\n\n"
    "Forms: set(id, vector, metadata=None); set(id, document=text) with an embedding\n"
    "function; set([{\"id\": ..., \"vector\": ..., \"metadata\": ...}, ...]);\n"
    "set(ids=[...], vectors=[...], metadatas=[...]) or set(ids=[...], documents=[...]).";
// The positions in a follow the signature in kSetDoc: 0 id_or_items, 1 vector, 2 metadata, 3 ids,
// 4 vectors, 5 metadatas, 6 document, 7 documents. Every optional argument is type-checked up
// front, so a wrongly typed one raises even when the chosen form ignores it.
nb::object set_method(VectorDatabase& db, const Arguments<8>& a) {
  const nb::handle id_or_items = a[0], vector = a[1], vectors = a[4];
  const std::optional<nb::dict> metadata = optional_dict("metadata", a[2]);
  const std::optional<std::vector<std::string>> ids = optional_str_list("ids", a[3]);
  const std::optional<nb::list> metadatas = optional_list("metadatas", a[5]);
  const std::optional<std::string> document = optional_str("document", a[6]);
  const std::optional<std::vector<std::string>> documents = optional_str_list("documents", a[7]);
  // The keyword batch form wins only when ids comes with documents or vectors. set(ids=["a"])
  // alone falls through and, without a first argument, raises the error below.
  if (ids && (documents || !absent(vectors))) {
    return nb::int_(set_keyword_batch(db, *ids, absent(vectors) ? nb::none() : nb::borrow(vectors),
                                      metadatas, documents));
  }
  if (absent(id_or_items)) {
    raise_value_error("set() requires either (id, vector) or a list of items or (ids=, vectors=)");
  }
  // A str first argument means a single record. An absent vector is passed on as None so that
  // set_single can tell the forms apart.
  if (PyUnicode_Check(id_or_items.ptr())) {
    return nb::int_(set_single(db, str_argument(id_or_items),
                               absent(vector) ? nb::none() : nb::borrow(vector), metadata,
                               document));
  }
  // Only a list is taken as the items form; a tuple of dicts falls to the error below.
  if (PyList_Check(id_or_items.ptr())) return nb::int_(set_items(db, id_or_items));
  raise_value_error("First argument must be a string (id) or list of dicts");
}

// A new version of a live record with `text`: the new or stored vector and metadata, the text
// also under the metadata key "text", written with the text when the store has a text index
// (otherwise the text lives in the metadata only).
void update_with_text(VectorDatabase& db, const std::string& id,
                      std::optional<std::vector<float>> vector, std::optional<JsonValue> metadata,
                      const std::string& text) {
  // The stored record is read and the new version written under one exclusive lock, so no other
  // writer can change the record between the two.
  db.write([&](VectorStore& store) {
    std::optional<StoredItem> record = store.get(id);
    // A missing id raises RuntimeError. The unique_lock in write releases the store lock as the
    // exception leaves the lambda.
    if (!record) raise_error(PyExc_RuntimeError, str_cat("Vector with ID '", id, "' not found"));
    // The conflict is checked only for object metadata that has its own "text" key.
    if (metadata && metadata->is_object() && metadata->find("text")) {
      raise_value_error(
          "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other");
    }
    // New metadata replaces the stored one whole, with no merge. With stored {"a": 1},
    // update(metadata={"b": 2}, text="t") writes {"b": 2, "text": "t"}.
    JsonValue stored = metadata ? std::move(*metadata) : std::move(record->metadata);
    // Metadata that is not an object, such as a list, is written as it is, and the text is not
    // copied into it.
    if (stored.is_object()) stored.set_member("text", JsonValue::string(text));
    std::vector<float> values = vector ? std::move(*vector) : std::move(record->vector);
    unwrap(store.has_text_search()
               ? store.set_with_text(id, std::move(values), text, std::move(stored))
               : store.set(id, std::move(values), std::move(stored)));
  });
}

constexpr char kUpdateDoc[] =
    "update($self, id, vector=None, metadata=None, text=None)\n--\n\n"
    "Replace the vector, the metadata and/or the text of a stored record.";
// The positions in a follow the signature in kUpdateDoc: 0 id, 1 vector, 2 metadata, 3 text.
nb::object update(VectorDatabase& db, const Arguments<4>& a) {
  const std::string id = str_named("id", a[0]);
  const std::optional<nb::dict> metadata = optional_dict("metadata", a[2]);
  const std::optional<std::string> text = optional_str("text", a[3]);
  if (absent(a[1]) && !metadata && !text) {
    raise_value_error("update() requires at least one of vector, metadata, or text");
  }
  std::optional<std::vector<float>> values;
  // The vector and the metadata are converted before any store lock is taken. The optionals carry
  // which of the two were given.
  if (!absent(a[1])) values = vector_argument(a[1]);
  std::optional<JsonValue> meta;
  if (metadata) meta = pyobject_to_json(*metadata);
  if (text) {
    update_with_text(db, id, std::move(values), std::move(meta), *text);
    return nb::none();
  }
  unwrap(db.write(
      [&](VectorStore& store) { return store.update(id, std::move(values), std::move(meta)); }));
  return nb::none();
}

constexpr char kDeleteDoc[] =
    "delete($self, ids)\n--\n\nDelete one id or a list of ids; returns how many existed.";
nb::object delete_records(VectorDatabase& db, const Arguments<1>& a) {
  // A bare str must be caught first: str_list_named rejects a str even though it is a sequence, so
  // delete("a") would otherwise fail.
  const std::vector<std::string> list =
      PyUnicode_Check(a[0].ptr()) ? std::vector<std::string>{str_argument(a[0])}
                                  : str_list_named("ids", a[0]);
  return nb::int_(unwrap(db.write([&](VectorStore& store) { return store.delete_batch(list); })));
}

constexpr char kDeleteByFilterDoc[] =
    "delete_by_filter($self, filter)\n--\n\n"
    "Delete the records whose metadata matches filter; returns how many.";
nb::object delete_by_filter(VectorDatabase& db, const Arguments<1>& a) {
  // The filter is parsed before the lock, so a malformed filter raises without ever blocking
  // writers.
  const MetadataFilter parsed = parse_filter(dict_argument("filter", a[0]));
  return nb::int_(
      unwrap(db.write([&](VectorStore& store) { return store.delete_by_filter(parsed); })));
}

constexpr char kGetDoc[] =
    "get($self, id)\n--\n\n"
    "The record {\"id\", \"vector\", \"metadata\"} stored under id, or None.";
nb::object get_record(VectorDatabase& db, const Arguments<1>& a) {
  const std::string id = str_named("id", a[0]);
  auto item = db.read([&](const VectorStore& store) { return store.get(id); });
  if (!item) return nb::none();
  return record_to_py(*item);
}

constexpr char kGetBatchDoc[] =
    "get_batch($self, ids)\n--\n\n"
    "The record of every id in ids, in order (None for ids not stored).";
nb::object get_batch(VectorDatabase& db, const Arguments<1>& a) {
  const std::vector<std::string> wanted = str_list_named("ids", a[0]);
  // All lookups run in one shared-lock section with the interpreter lock released. The Python
  // dicts are built afterwards, because fn must not touch Python objects.
  auto found = db.read_released([&](const VectorStore& store) {
    std::vector<std::optional<StoredItem>> items;
    items.reserve(wanted.size());
    for (const std::string& id : wanted) items.push_back(store.get(id));
    return items;
  });
  nb::list out;
  // An id that is not stored gives None at its own position, which keeps out aligned with ids. A
  // repeated id yields its record each time it appears.
  for (const auto& item : found) out.append(item ? nb::object(record_to_py(*item)) : nb::none());
  return out;
}

nb::object items(VectorDatabase& db) {
  // The snapshot is copied out with the interpreter lock released. The dicts are then built
  // holding the interpreter lock but not the store lock.
  auto all = db.read_released([](const VectorStore& store) { return store.items(); });
  nb::list out;
  for (const StoredItem& item : all) out.append(record_to_py(item));
  return out;
}

constexpr char kCountDoc[] =
    "count($self, filter=None)\n--\n\n"
    "The number of records, or of records whose metadata matches filter.";
nb::object count(VectorDatabase& db, const Arguments<1>& a) {
  const std::optional<nb::dict> filter = optional_dict("filter", a[0]);
  // Without a filter, the plain live count answers without parsing anything.
  if (!filter) return nb::int_(db.read([](const VectorStore& store) { return store.len(); }));
  const MetadataFilter parsed = parse_filter(*filter);
  return nb::int_(db.read([&](const VectorStore& store) { return store.count_by_filter(parsed); }));
}

constexpr char kExistsDoc[] =
    "exists($self, id)\n--\n\nWhether a record is stored under id.";
nb::object exists(VectorDatabase& db, const Arguments<1>& a) {
  const std::string id = str_named("id", a[0]);
  return nb::bool_(db.read([&](const VectorStore& store) { return store.contains(id); }));
}

// This count is shared by is_empty, stats and __len__, so all three agree on what counts as a
// record.
size_t live_count(const VectorDatabase& db) {
  return db.read([](const VectorStore& store) { return store.len(); });
}

nb::object is_empty(VectorDatabase& db) { return nb::bool_(live_count(db) == 0); }

nb::object info_dict(VectorDatabase& db) {
  // Every field comes from one StoreInfo, read under a single shared lock, so the counts in the
  // dict agree with one another.
  const StoreInfo info = db.read([](const VectorStore& store) { return store.info(); });
  nb::dict d;
  d["vector_count"] = info.vector_count;
  d["deleted_count"] = info.deleted_count;
  d["dimensions"] = info.dimensions;
  // The metric name is passed with its length, so the view need not end with a null character.
  d["metric"] = nb::str(info.metric.name().data(), info.metric.name().size());
  d["frozen_segment_count"] = info.frozen_segment_count;
  d["mutable_segment_vectors"] = info.mutable_segment_vectors;
  d["vector_bytes"] = info.vector_bytes;
  d["graph_bytes"] = info.graph_bytes;
  d["total_memory_bytes"] = info.total_memory_bytes;
  d["wal_entries"] = info.wal_entries;
  d["is_persistent"] = info.is_persistent;
  d["hnsw_m"] = info.hnsw_m;
  d["hnsw_ef_construction"] = info.hnsw_ef_construction;
  d["hnsw_ef_search"] = info.hnsw_ef_search;
  d["quantization"] = info.quantization;
  d["segment_capacity"] = info.segment_capacity;
  nb::list damage;
  // Each damage entry becomes its message string, so the dict holds only Python built-in types.
  for (const OpenDamage& found : info.open_damage) damage.append(found.message());
  d["open_damage"] = damage;
  return d;
}

nb::object stats_dict(VectorDatabase& db) {
  nb::dict d;
  // dimensions comes from the object's open-time value, not from the store as in info().
  d["dimensions"] = db.dimensions;
  d["count"] = live_count(db);
  d["path"] = db.path;
  return d;
}

nb::object repr(VectorDatabase& db) {
  // The metric, dimension and count come from one info snapshot; {!r} quotes the path and the
  // metric name.
  const StoreInfo info = db.read([](const VectorStore& store) { return store.info(); });
  return nb::str(nb::str("VectorDatabase(path={!r}, metric={!r}, dimensions={}, count={})")
                     .format(db.path, std::string(info.metric.name()), info.dimensions,
                             info.vector_count));
}

// CPython reads the table up to the all-null entry at its end, which must stay last.
PyMethodDef kMethods[] = {
    method_def<VectorDatabase, kSetDoc, set_method>(),
    method_def<VectorDatabase, kUpdateDoc, update>(),
    method_def<VectorDatabase, kDeleteDoc, delete_records>(),
    method_def<VectorDatabase, kDeleteByFilterDoc, delete_by_filter>(),
    method_def<VectorDatabase, kGetDoc, get_record>(),
    method_def<VectorDatabase, kGetBatchDoc, get_batch>(),
    method_def<VectorDatabase, items>(
        "items", "items($self)\n--\n\n"
        "Every live record as a dict, in insertion order of its latest version."),
    method_def<VectorDatabase, kCountDoc, count>(),
    method_def<VectorDatabase, kExistsDoc, exists>(),
    method_def<VectorDatabase, is_empty>(
        "is_empty", "is_empty($self)\n--\n\nWhether the database holds no records."),
    method_def<VectorDatabase, info_dict>(
        "info", "info($self)\n--\n\nCounts, sizes and settings of the store as a dict; \"open_damage\" lists\n"
        "the damage the open recovered around (writes lost to a damaged file)."),
    method_def<VectorDatabase, stats_dict>(
        "stats", "stats($self)\n--\n\n"
        "A dict with the dimension known at open time, the record count and the path."),
    {nullptr, nullptr, 0, nullptr}};

// Protocol slots: the interpreter calls these directly and derives __len__, __bool__,
// __contains__ and __repr__ (with their text signatures) from them.
Py_ssize_t length_slot(PyObject* self) {
  // An object whose C++ part was never constructed has no store; sq_length signals that with -1
  // and a set error.
  if (!nb::inst_ready(self)) {
    PyErr_SetString(PyExc_TypeError, "method called on an uninitialised object");
    return -1;
  }
  return static_cast<Py_ssize_t>(live_count(*nb::inst_ptr<VectorDatabase>(self)));
}

int bool_slot(PyObject* self) {
  // An error from length_slot passes through as -1. Otherwise 0 records make the object false.
  const Py_ssize_t n = length_slot(self);
  return n < 0 ? -1 : n != 0;
}

int contains_slot(PyObject* self, PyObject* id) {
  // guarded yields null when the lambda raises, and that maps to the -1 that sq_contains expects
  // for an error.
  PyObject* found = guarded([&] {
    // A key that is not a str raises TypeError rather than giving False, so `5 in db` raises.
    const std::string key = str_argument(id);
    return nb::bool_(typed_instance<VectorDatabase>(self).read(
        [&](const VectorStore& store) { return store.contains(key); }));
  });
  if (!found) return -1;
  // nb::bool_ yields one of the two bool singletons, so comparing the pointer with Py_True is
  // enough; the owned reference is then dropped.
  const int result = found == Py_True;
  Py_DECREF(found);
  return result;
}

PyObject* repr_slot(PyObject* self) {
  return guarded([&] { return repr(typed_instance<VectorDatabase>(self)); });
}

// The embedding function may hold the database itself (a closure over it), and so may a cached
// collection (through the embedding function it inherited), so the collector must see and be
// able to break those references.
int traverse_slot(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type must visit its type so that the collector can account for that
  // reference.
  Py_VISIT(Py_TYPE(self));
  // A half-built object holds no references yet, so there is nothing to visit.
  if (!nb::inst_ready(self)) return 0;
  const VectorDatabase& db = *nb::inst_ptr<VectorDatabase>(self);
  Py_VISIT(db.embedding_fn.ptr());
  for (const auto& [name, collection] : db.collections_cache->entries) Py_VISIT(collection.ptr());
  return 0;
}

int clear_slot(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  VectorDatabase& db = *nb::inst_ptr<VectorDatabase>(self);
  // Dropping the function breaks any cycle that runs through a closure over this database.
  db.embedding_fn.reset();
  // Moved out first: releasing an entry may run code that looks at the cache.
  std::map<std::string, nb::object> released = std::move(db.collections_cache->entries);
  // clear() puts the moved-from map into a known empty state. released then drops the collections
  // on return, once the cache is already empty.
  db.collections_cache->entries.clear();
  return 0;
}

// The iterator slot comes from the iteration code. The table must end with the {0, nullptr} entry.
PyType_Slot kSlots[] = {{Py_sq_length, reinterpret_cast<void*>(length_slot)},
                        {Py_nb_bool, reinterpret_cast<void*>(bool_slot)},
                        {Py_sq_contains, reinterpret_cast<void*>(contains_slot)},
                        {Py_tp_repr, reinterpret_cast<void*>(repr_slot)},
                        {Py_tp_iter, reinterpret_cast<void*>(database_iter_slot)},
                        {Py_tp_traverse, reinterpret_cast<void*>(traverse_slot)},
                        {Py_tp_clear, reinterpret_cast<void*>(clear_slot)},
                        {0, nullptr}};

// Properties: accessors are native functions with text signatures.
PyObject* get_dimensions(PyObject*, PyObject* self) {
  // Each getter is a plain function taking the instance as its one argument (METH_O); guarded
  // turns an exception into a null return with the error set.
  return guarded([&] { return nb::int_(instance<VectorDatabase>(self).dimensions); });
}
PyObject* get_is_multi_vector(PyObject*, PyObject* self) {
  return guarded([&] { return nb::bool_(instance<VectorDatabase>(self).is_multi_vector); });
}
PyObject* get_embedding_fn(PyObject*, PyObject* self) {
  return guarded([&] {
    const nb::object& fn = instance<VectorDatabase>(self).embedding_fn;
    return fn.is_valid() ? fn : nb::none();
  });
}
PyObject* get_ef_search(PyObject*, PyObject* self) {
  return guarded([&] {
    // The width is read under the shared lock, like any other read.
    return nb::int_(instance<VectorDatabase>(self).read(
        [](const VectorStore& store) { return store.ef_search(); }));
  });
}
PyObject* set_ef_search(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    // The setter is called through the fastcall convention as (self, value), so any other count is
    // rejected.
    if (nargs != 2) raise_type_error("ef_search setter takes exactly 2 arguments");
    VectorDatabase& db = instance<VectorDatabase>(args[0]);
    const size_t ef = unsigned_argument("ef_search", args[1]);
    // exclusive skips the forked-child check because a search setting never reaches the files.
    db.exclusive([&](VectorStore& store) { store.set_ef_search(ef); });
    return nb::none();
  });
}
PyObject* delete_ef_search(PyObject*, PyObject*) {
  // Deleting ef_search is refused with the same message as for an attribute that cannot be
  // deleted.
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return nullptr;
}

PyMethodDef kDimensionsGetter{"dimensions", get_dimensions, METH_O,
                              "dimensions(self, /)\n--\n\n"};
PyMethodDef kIsMultiVectorGetter{"is_multi_vector", get_is_multi_vector, METH_O,
                                 "is_multi_vector(self, /)\n--\n\n"};
PyMethodDef kEmbeddingFnGetter{"embedding_fn", get_embedding_fn, METH_O,
                               "embedding_fn(self, /)\n--\n\n"};
PyMethodDef kEfSearchGetter{"ef_search", get_ef_search, METH_O, "ef_search(self, /)\n--\n\n"};
PyMethodDef kEfSearchSetter{"ef_search", as_cfunction(set_ef_search), METH_FASTCALL,
                            "ef_search(self, value, /)\n--\n\n"};
PyMethodDef kEfSearchDeleter{"ef_search", delete_ef_search, METH_O, "ef_search(self, /)\n--\n\n"};

// Only ef_search gets a setter and a deleter; the other three properties pass null for both.
void add_properties(nb::handle cls) {
  add_property(cls, "dimensions", &kDimensionsGetter, nullptr, nullptr,
               "The vector dimension known when the database was opened (0: not yet known).");
  add_property(cls, "is_multi_vector", &kIsMultiVectorGetter, nullptr, nullptr,
               "Whether the database stores multi-vector documents.");
  add_property(cls, "embedding_fn", &kEmbeddingFnGetter, nullptr, nullptr,
               "The embedding function given to open(), or None.");
  add_property(cls, "ef_search", &kEfSearchGetter, &kEfSearchSetter, &kEfSearchDeleter,
               "The default search width of later searches.");
}

}  // namespace

void bind_database(nb::module_& m) {
  // Weak references are enabled on the class, and the slot table supplies the protocol methods.
  nb::class_<VectorDatabase> cls(m, "VectorDatabase",
                                 "A vector database: records (id, vector, metadata) and their "
                                 "index.\n\nCreated by veskdb.open(). Safe to share between "
                                 "threads.",
                                 nb::type_slots(kSlots), nb::is_weak_referenceable());
  // The shared methods and properties are added first; each bind_ call after them adds its own
  // group of methods to the same class.
  add_methods(cls, kMethods);
  add_properties(cls);
  bind_iteration(cls);
  bind_search(cls);
  bind_sparse(cls);
  bind_lifecycle(cls);
  bind_collections(cls);
  bind_hybrid(cls);
  bind_graph(cls);
}

}  // namespace vesk::py
