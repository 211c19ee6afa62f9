// VectorDatabase: the class, its write methods and its read methods.
#include "database.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/str_cat.h"
#include "conversions.h"
#include "errors.h"
#include "filters.h"
#include "parsing.h"

namespace vesk::py {

namespace {

constexpr const char* kNoEmbeddingFn =
    "No embedding function configured. Pass embedding_fn to open() or provide vectors directly.";
constexpr const char* kNoTextSearch = "Text search is not available in this build";

const nb::object& require_embedding_fn(const VectorDatabase& db) {
  if (!db.embedding_fn.is_valid()) raise_value_error(kNoEmbeddingFn);
  return db.embedding_fn;
}

size_t store_batch(VectorDatabase& db, std::vector<StoredItem> items) {
  auto slots = db.write_released(
      [&](VectorStore& store) { return store.set_batch(std::move(items)); });
  return unwrap(std::move(slots)).size();
}

// set(ids=..., vectors=... or documents=..., metadatas=...)
size_t set_keyword_batch(VectorDatabase& db, const std::vector<std::string>& ids,
                         const nb::object& vectors, const std::optional<nb::list>& metadatas,
                         const std::optional<std::vector<std::string>>& documents) {
  std::vector<std::vector<float>> rows;
  if (documents) {
    if (!vectors.is_none()) raise_value_error("Cannot provide both vectors and documents");
    const nb::object& embed = require_embedding_fn(db);
    if (ids.size() != documents->size()) {
      raise_value_error(str_cat("ids and documents must have same length: ", ids.size(), " vs ",
                                documents->size()));
    }
    rows = call_embedding_fn(embed, *documents);
  } else {
    if (!PySequence_Check(vectors.ptr())) {
      raise_type_error(
          str_cat("'", short_type_name(vectors.ptr()), "' object is not a sequence of vectors"));
    }
    for (nb::handle row : nb::iter(vectors)) rows.push_back(vector_argument(row));
    if (ids.size() != rows.size()) {
      raise_value_error(str_cat("ids and vectors must have same length: ", ids.size(), " vs ",
                                rows.size()));
    }
  }
  std::vector<StoredItem> items;
  items.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    JsonValue metadata = metadatas && i < nb::len(*metadatas) ? pyobject_to_json((*metadatas)[i])
                                                               : JsonValue::empty_object();
    items.push_back(StoredItem{ids[i], std::move(rows[i]), std::move(metadata)});
  }
  return store_batch(db, std::move(items));
}

// Multi-vector documents, each stored on its own in order; the first failure ends the call and
// leaves the documents before it stored.
size_t store_documents(VectorDatabase& db, std::vector<ParsedMultiVecItem> items) {
  unwrap(db.write_released([&](VectorStore& store) -> Result<void> {
    for (ParsedMultiVecItem& item : items) {
      auto slot = store.store(std::move(item.id), item.vectors, std::move(item.metadata));
      if (!slot) return std::unexpected(slot.error());
    }
    return {};
  }));
  return items.size();
}

// set([{"id": ..., "vector" or "document": ..., "metadata": ..., "text": ...}, ...]), or on a
// multi-vector database set([{"id": ..., "vectors": [[...], ...], "metadata": ...}, ...])
size_t set_items(VectorDatabase& db, nb::handle list) {
  if (db.is_multi_vector) return store_documents(db, parse_multi_vec_items(list));
  std::vector<ParsedItem> parsed = parse_batch_items_with_text(list);
  std::vector<std::string> documents;
  for (const ParsedItem& item : parsed) {
    // Texts need the text index; refuse rather than drop them silently.
    if (item.text) raise_error(PyExc_RuntimeError, kNoTextSearch);
    if (item.document) documents.push_back(*item.document);
  }
  if (!documents.empty()) {
    auto rows = call_embedding_fn(require_embedding_fn(db), documents);
    size_t next = 0;
    for (ParsedItem& item : parsed) {
      if (item.document) item.vector = std::move(rows[next++]);
    }
  }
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
  if (!vector.is_none() && document) raise_value_error("Cannot provide both vector and document");
  if (vector.is_none() && !document) {
    raise_value_error("vector or document required when id is a string");
  }
  std::vector<float> values =
      document ? std::move(call_embedding_fn(require_embedding_fn(db), {*document})[0])
               : vector_argument(vector);
  JsonValue meta = metadata ? pyobject_to_json(*metadata) : JsonValue::empty_object();
  unwrap(db.write(
      [&](VectorStore& store) { return store.set(id, std::move(values), std::move(meta)); }));
  return 1;
}

size_t set_records(VectorDatabase& db, nb::object id_or_items, nb::object vector,
                   std::optional<nb::dict> metadata, std::optional<std::vector<std::string>> ids,
                   nb::object vectors, std::optional<nb::list> metadatas,
                   std::optional<std::string> document,
                   std::optional<std::vector<std::string>> documents) {
  if (ids && (documents || !vectors.is_none())) {
    return set_keyword_batch(db, *ids, vectors, metadatas, documents);
  }
  if (id_or_items.is_none()) {
    raise_value_error("set() requires either (id, vector) or a list of items or (ids=, vectors=)");
  }
  if (nb::isinstance<nb::str>(id_or_items)) {
    return set_single(db, str_argument(id_or_items), vector, metadata, document);
  }
  if (PyList_Check(id_or_items.ptr())) return set_items(db, id_or_items);
  raise_value_error("First argument must be a string (id) or list of dicts");
}

size_t delete_records(VectorDatabase& db, nb::handle ids) {
  std::vector<std::string> list = nb::isinstance<nb::str>(ids)
                                      ? std::vector<std::string>{str_argument(ids)}
                                      : str_list_argument(ids);
  return unwrap(db.write([&](VectorStore& store) { return store.delete_batch(list); }));
}

nb::object get_record(const VectorDatabase& db, const std::string& id) {
  auto item = db.read([&](const VectorStore& store) { return store.get(id); });
  if (!item) return nb::none();
  return record_to_py(*item);
}

nb::list get_batch(const VectorDatabase& db, nb::handle ids) {
  const std::vector<std::string> wanted = str_list_argument(ids);
  auto found = db.read_released([&](const VectorStore& store) {
    std::vector<std::optional<StoredItem>> items;
    items.reserve(wanted.size());
    for (const std::string& id : wanted) items.push_back(store.get(id));
    return items;
  });
  nb::list out;
  for (const auto& item : found) out.append(item ? nb::object(record_to_py(*item)) : nb::none());
  return out;
}

nb::list items(const VectorDatabase& db) {
  auto all = db.read_released([](const VectorStore& store) { return store.items(); });
  nb::list out;
  for (const StoredItem& item : all) out.append(record_to_py(item));
  return out;
}

size_t count(const VectorDatabase& db, std::optional<nb::dict> filter) {
  if (!filter) return db.read([](const VectorStore& store) { return store.len(); });
  const MetadataFilter parsed = parse_filter(*filter);
  return db.read([&](const VectorStore& store) { return store.count_by_filter(parsed); });
}

size_t delete_by_filter(VectorDatabase& db, nb::dict filter) {
  const MetadataFilter parsed = parse_filter(filter);
  return unwrap(db.write([&](VectorStore& store) { return store.delete_by_filter(parsed); }));
}

void update(VectorDatabase& db, const std::string& id, nb::object vector,
            std::optional<nb::dict> metadata, std::optional<std::string> text) {
  if (vector.is_none() && !metadata && !text) {
    raise_value_error("update() requires at least one of vector, metadata, or text");
  }
  // Texts need the text index; refuse rather than drop them silently.
  if (text) raise_error(PyExc_RuntimeError, kNoTextSearch);
  std::optional<std::vector<float>> values;
  if (!vector.is_none()) values = vector_argument(vector);
  std::optional<JsonValue> meta;
  if (metadata) meta = pyobject_to_json(*metadata);
  unwrap(db.write(
      [&](VectorStore& store) { return store.update(id, std::move(values), std::move(meta)); }));
}

nb::dict info_dict(const VectorDatabase& db) {
  const StoreInfo info = db.read([](const VectorStore& store) { return store.info(); });
  nb::dict d;
  d["vector_count"] = info.vector_count;
  d["deleted_count"] = info.deleted_count;
  d["dimensions"] = info.dimensions;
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
  return d;
}

nb::dict stats_dict(const VectorDatabase& db) {
  nb::dict d;
  d["dimensions"] = db.dimensions;
  d["count"] = db.read([](const VectorStore& store) { return store.len(); });
  d["path"] = db.path;
  return d;
}

size_t live_count(const VectorDatabase& db) {
  return db.read([](const VectorStore& store) { return store.len(); });
}

bool exists(const VectorDatabase& db, const std::string& id) {
  return db.read([&](const VectorStore& store) { return store.contains(id); });
}

// ef_search as a plain property whose deletion raises "can't delete attribute".
void bind_ef_search(nb::class_<VectorDatabase>& cls) {
  nb::object getter = nb::cpp_function([](const VectorDatabase& db) {
    return db.read([](const VectorStore& store) { return store.ef_search(); });
  });
  nb::object setter = nb::cpp_function([](VectorDatabase& db, size_t ef) {
    db.write([&](VectorStore& store) { store.set_ef_search(ef); });
  });
  nb::object deleter = nb::cpp_function(
      [](nb::handle) { raise_error(PyExc_AttributeError, "can't delete attribute"); });
  nb::object property = nb::module_::import_("builtins").attr("property");
  cls.attr("ef_search") =
      property(getter, setter, deleter, "The default search width of later searches.");
}

}  // namespace

void bind_database(nb::module_& m) {
  nb::class_<VectorDatabase> cls(m, "VectorDatabase",
                             "A vector database: records (id, vector, metadata) and their index.\n\n"
                             "Created by veskdb.open(). Safe to share between threads.");
  cls.def("set", &set_records, nb::arg("id_or_items").none() = nb::none(),
           nb::arg("vector").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
           nb::kw_only(), nb::arg("ids").none() = nb::none(), nb::arg("vectors").none() = nb::none(),
           nb::arg("metadatas").none() = nb::none(), nb::arg("document").none() = nb::none(),
           nb::arg("documents").none() = nb::none(),
           nb::sig("def set(self, id_or_items=None, vector=None, metadata=None, *, ids=None, "
                   "vectors=None, metadatas=None, document=None, documents=None)"),
           "Insert or replace records; returns how many were written.\n\n"
           "Forms: set(id, vector, metadata=None); set(id, document=text) with an embedding\n"
           "function; set([{\"id\": ..., \"vector\": ..., \"metadata\": ...}, ...]);\n"
           "set(ids=[...], vectors=[...], metadatas=[...]) or set(ids=[...], documents=[...]).")
      .def("update", &update, nb::arg("id"), nb::arg("vector").none() = nb::none(),
           nb::arg("metadata").none() = nb::none(), nb::arg("text").none() = nb::none(),
           nb::sig("def update(self, id, vector=None, metadata=None, text=None)"),
           "Replace the vector and/or the metadata of a stored record.")
      .def("delete_by_filter", &delete_by_filter, nb::arg("filter"),
           nb::sig("def delete_by_filter(self, filter)"),
           "Delete the records whose metadata matches filter; returns how many.")
      .def("delete", &delete_records, nb::arg("ids"), nb::sig("def delete(self, ids)"),
           "Delete one id or a list of ids; returns how many existed.")
      .def("get", &get_record, nb::arg("id"), nb::sig("def get(self, id)"),
           "The record {\"id\", \"vector\", \"metadata\"} stored under id, or None.")
      .def("get_batch", &get_batch, nb::arg("ids"), nb::sig("def get_batch(self, ids)"),
           "The record of every id in ids, in order (None for ids not stored).")
      .def("items", &items, nb::sig("def items(self)"),
           "Every live record as a dict, in insertion order of its latest version.")
      .def("count", &count, nb::arg("filter").none() = nb::none(),
           nb::sig("def count(self, filter=None)"),
           "The number of records, or of records whose metadata matches filter.")
      .def("exists", &exists, nb::arg("id"), nb::sig("def exists(self, id)"),
           "Whether a record is stored under id.")
      .def("__contains__", &exists, nb::arg("id"))
      .def("__len__", &live_count)
      .def("__bool__", [](const VectorDatabase& db) { return live_count(db) != 0; })
      .def("is_empty", [](const VectorDatabase& db) { return live_count(db) == 0; },
           nb::sig("def is_empty(self)"), "Whether the database holds no records.")
      .def("info", &info_dict, nb::sig("def info(self)"),
           "Counts, sizes and settings of the store as a dict.")
      .def("stats", &stats_dict, nb::sig("def stats(self)"),
           "A dict with the dimension known at open time, the record count and the path.")
      .def_prop_ro("dimensions", [](const VectorDatabase& db) { return db.dimensions; },
                   "The vector dimension known when the database was opened (0: not yet known).")
      .def_prop_ro("is_multi_vector", [](const VectorDatabase& db) { return db.is_multi_vector; },
                   "Whether the database stores multi-vector documents.")
      .def_prop_ro("embedding_fn",
                   [](const VectorDatabase& db) {
                     return db.embedding_fn.is_valid() ? db.embedding_fn : nb::none();
                   },
                   "The embedding function given to open(), or None.");
  bind_ef_search(cls);
  bind_iteration(cls);
  bind_search(cls);
}

}  // namespace vesk::py
