// VectorDatabase's sparse vector methods: enable_sparse, has_sparse, set_sparse,
// set_hybrid_sparse, sparse_search and hybrid_sparse_search, and parse_sparse_vector, which turns
// their two-argument sparse form ({dim: weight}, or indices plus values) into a SparseVector.
#include "arguments.h"
#include "buffers.h"
#include "common/str_cat.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"
#include "fast_call.h"
#include "filters.h"
#include "json_values.h"

namespace vesk::py {

namespace {

// Raised when the first argument is a sequence of indices but values is absent; the message gives
// both call forms because the dict form needs no values.
constexpr const char* kValuesRequired =
    "values required when indices is a list. Use set_sparse(id, indices, values, metadata) or "
    "set_sparse(id, {dim: weight}, metadata)";
// Used when k is absent; a k of zero is refused by k_argument rather than replaced by this value.
constexpr size_t kDefaultK = 10;
// Weight of the dense ranking when alpha is absent, so dense and sparse count equally.
constexpr float kDefaultAlpha = 0.5f;

// The items of a sequence (a str is refused), held by a reference of our own: conversions of
// the items may run user code that changes the original.
nb::object sequence_items(const char* name, nb::handle obj) {
  // A str is a sequence of one-character strings, so it has to be turned away before the sequence
  // check accepts it.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    raise_type_error(str_cat("argument '", name, "': expected a dict or a sequence, not '",
                             short_type_name(obj.ptr()), "'"));
  }
  // PySequence_Fast hands back a list or tuple as it is and copies any other sequence into a new
  // list; either way the returned reference is owned, so the items stay alive while they are
  // converted.
  return checked(PySequence_Fast(obj.ptr(), "not a sequence"));
}

// Borrowed pointers into the list or tuple that `fast` holds; the span is usable only while `fast`
// is alive and its size is unchanged.
std::span<PyObject*> fast_items(const nb::object& fast) {
  return {PySequence_Fast_ITEMS(fast.ptr()),
          static_cast<size_t>(PySequence_Fast_GET_SIZE(fast.ptr()))};
}

// The sparse vector of (indices_or_dict, values); `names` are the two parameters' names.
SparseVector parse_sparse_vector(nb::handle indices_or_dict, nb::handle values,
                                 std::array<const char*, 2> names) {
  // Pairs are gathered in the caller's order; ordering and any further checks are left to
  // SparseVector::from_pairs.
  std::vector<std::pair<uint32_t, float>> pairs;
  if (PyDict_Check(indices_or_dict.ptr())) {
    // PyDict_Items copies the (key, value) tuples into a new list, so the loop walks a snapshot.
    // Errors for keys and for weights both name the first parameter, because the dict is the only
    // argument in this form.
    const nb::object items = checked(PyDict_Items(indices_or_dict.ptr()));
    pairs.reserve(static_cast<size_t>(PyList_GET_SIZE(items.ptr())));
    for (PyObject* item : fast_items(items)) {
      // A key must fit in uint32_t: 4294967295 is accepted and 4294967296 is refused.
      pairs.emplace_back(unsigned_argument(names[0], PyTuple_GET_ITEM(item, 0), UINT32_MAX),
                         float32_argument(names[0], PyTuple_GET_ITEM(item, 1)));
    }
  } else {
    // indices is checked before values is looked at, so set_sparse(id, 'ab') reports the str
    // rather than the missing values.
    const nb::object indices = sequence_items(names[0], indices_or_dict);
    if (absent(values)) raise_value_error(kValuesRequired);
    const nb::object weights = sequence_items(names[1], values);
    const auto index_items = fast_items(indices);
    const auto weight_items = fast_items(weights);
    // Lengths are compared before any item is converted: indices [1, 2, 3] with values [0.5, 0.25]
    // fail with "3 vs 2".
    if (index_items.size() != weight_items.size()) {
      raise_value_error(str_cat("indices and values must have the same length: ",
                                index_items.size(), " vs ", weight_items.size()));
    }
    pairs.reserve(index_items.size());
    for (size_t i = 0; i < index_items.size(); ++i) {
      // Item i of each sequence forms one pair, and each conversion error names the parameter
      // whose item failed.
      pairs.emplace_back(unsigned_argument(names[0], index_items[i], UINT32_MAX),
                         float32_argument(names[1], weight_items[i]));
    }
  }
  auto v = SparseVector::from_pairs(std::move(pairs));
  // A refusal from from_pairs reaches Python as RuntimeError carrying its message.
  if (!v) raise_error(PyExc_RuntimeError, v.error().message());
  return std::move(*v);
}

// The metadata of a sparse write. With the dict form, `values` means nothing, and a dict passed
// there in the third position is the metadata (set_sparse(id, {dim: weight}, metadata)), unless
// metadata is given as well.
std::optional<JsonValue> sparse_write_metadata(nb::handle indices_or_dict, nb::handle values,
                                               nb::handle metadata_arg) {
  // In the list form `values` holds the weights, so only metadata_arg can be the metadata there.
  const bool dict_form = PyDict_Check(indices_or_dict.ptr());
  // Worked case: set_sparse('a', {3: 0.5}, {'tag': 'x'}) has a dict in values and no metadata, so
  // values is read as the metadata. set_sparse('a', {3: 0.5}, None, {'tag': 'x'}) uses
  // metadata_arg, and when both are dicts metadata_arg wins.
  const nb::handle arg =
      dict_form && absent(metadata_arg) && !absent(values) && PyDict_Check(values.ptr())
          ? values
          : metadata_arg;
  const std::optional<nb::dict> metadata = optional_dict("metadata", arg);
  if (!metadata) return std::nullopt;
  return pyobject_to_json(*metadata);
}

size_t k_argument(nb::handle arg) {
  // A missing k becomes 10. There is no upper bound here; only zero is refused, and that check
  // runs after conversion.
  const size_t k = absent(arg) ? kDefaultK : unsigned_argument("k", arg);
  if (k == 0) raise_value_error("k must be greater than 0");
  return k;
}

std::optional<MetadataFilter> filter_argument(nb::handle arg) {
  const std::optional<nb::dict> filter = optional_dict("filter", arg);
  if (!filter) return std::nullopt;
  return parse_filter(*filter);
}

// [{"id", "score", "metadata"}, ...], best first.
nb::object scored_results(std::vector<SearchResult> results) {
  nb::list out;
  for (const SearchResult& result : results) {
    nb::dict hit;
    hit["id"] = nb::str(result.id.data(), result.id.size());
    // The score is the negated distance, so a distance of -2.5 is reported as 2.5 and a higher
    // score is better; the list keeps the order the store returned.
    hit["score"] = nb::float_(-static_cast<double>(result.distance));
    hit["metadata"] = json_to_pyobject(result.metadata);
    out.append(std::move(hit));
  }
  return out;
}

nb::object enable_sparse(VectorDatabase& db) {
  // Nothing to write when the index exists, so a forked child may ask for it too.
  if (db.read([](const VectorStore& store) { return store.sparse_index() != nullptr; })) {
    return nb::none();
  }
  // unwrap turns a failed write into a Python exception.
  unwrap(db.write([](VectorStore& store) { return store.enable_sparse(); }));
  return nb::none();
}

nb::object has_sparse(VectorDatabase& db) {
  return nb::bool_(db.read([](const VectorStore& store) { return store.sparse_index() != nullptr; }));
}

constexpr char kSetSparseDoc[] =
    "set_sparse($self, id, indices_or_dict, values=None, metadata=None)\n--\n\n"
    "Store a sparse vector ({dim: weight}, or indices and values) and the metadata of id.\n"
    "A new id becomes a record with an all-zero dense vector that dense search skips.";
nb::object set_sparse(VectorDatabase& db, const Arguments<4>& a) {
  // Every argument is converted before db.write is entered, so a bad weight or metadata value
  // raises with nothing written.
  std::string id = str_named("id", a[0]);
  const SparseVector v = parse_sparse_vector(a[1], a[2], {"indices_or_dict", "values"});
  std::optional<JsonValue> metadata = sparse_write_metadata(a[1], a[2], a[3]);
  unwrap(db.write([&](VectorStore& store) {
    // The id and the metadata are moved into the store call.
    return store.set_sparse(std::move(id), v, std::move(metadata));
  }));
  return nb::none();
}

constexpr char kSetHybridSparseDoc[] =
    "set_hybrid_sparse($self, id, vector, indices_or_dict, values=None, metadata=None)\n"
    "--\n\n"
    "Store a dense vector and a sparse vector under id.";
nb::object set_hybrid_sparse(VectorDatabase& db, const Arguments<5>& a) {
  std::string id = str_named("id", a[0]);
  std::vector<float> vector = vector_argument(a[1]);
  const SparseVector v = parse_sparse_vector(a[2], a[3], {"indices_or_dict", "values"});
  std::optional<JsonValue> metadata = sparse_write_metadata(a[2], a[3], a[4]);
  unwrap(db.write([&](VectorStore& store) {
    return store.set_hybrid_sparse(std::move(id), std::move(vector), v, std::move(metadata));
  }));
  return nb::none();
}

constexpr char kSparseSearchDoc[] =
    "sparse_search($self, indices_or_dict, values=None, k=10, filter=None)\n--\n\n"
    "The k records with the highest sparse dot product, as dicts {\"id\", \"score\",\n"
    "\"metadata\"}, best first.";
nb::object sparse_search(VectorDatabase& db, const Arguments<4>& a) {
  // Arguments convert in the order k, query, filter, so when several are bad the k error is the
  // one raised.
  const size_t k = k_argument(a[2]);
  const SparseVector query = parse_sparse_vector(a[0], a[1], {"indices_or_dict", "values"});
  const std::optional<MetadataFilter> filter = filter_argument(a[3]);
  // The lambda uses only the C++ query, k and filter built above, never the Python argument
  // objects.
  auto results = db.read_released([&](const VectorStore& store) {
    // An absent filter is passed as nullptr.
    return store.sparse_search(query, k, filter ? &*filter : nullptr);
  });
  return scored_results(unwrap(std::move(results)));
}

constexpr char kHybridSparseSearchDoc[] =
    "hybrid_sparse_search($self, query_vector, sparse_indices_or_dict, sparse_values=None, "
    "k=10, alpha=0.5, filter=None)\n--\n\n"
    "Dense and sparse search fused by reciprocal rank, weighted alpha (dense) and\n"
    "1 - alpha (sparse); dicts {\"id\", \"score\", \"metadata\"}, best first.";
nb::object hybrid_sparse_search(VectorDatabase& db, const Arguments<6>& a) {
  const std::vector<float> dense = extract_query_vector(a[0]);
  const size_t k = k_argument(a[3]);
  const float alpha = optional_float32("alpha", a[4]).value_or(kDefaultAlpha);
  // Written as a negated range test so that a NaN alpha, for which both comparisons are false, is
  // refused too; 1.5 and -0.1 also fail, while 0.0 and 1.0 pass.
  if (!(alpha >= 0.0f && alpha <= 1.0f)) {
    raise_value_error(str_cat("alpha must be between 0.0 and 1.0, got ", alpha));
  }
  const SparseVector query =
      parse_sparse_vector(a[1], a[2], {"sparse_indices_or_dict", "sparse_values"});
  const std::optional<MetadataFilter> filter = filter_argument(a[5]);
  build_index_if_needed(db);
  auto results = db.read_released([&](const VectorStore& store) {
    return store.hybrid_sparse_search(dense, query, k, alpha, filter ? &*filter : nullptr);
  });
  return scored_results(unwrap(std::move(results)));
}

// The table ends with an all-null entry, the sentinel that CPython method tables require.
PyMethodDef kSparseMethods[] = {
    method_def<VectorDatabase, enable_sparse>(
        "enable_sparse",
        "enable_sparse($self)\n--\n\n"
        "Create the sparse vector index if the database has none; a persistent database\n"
        "saves it at once, so that it is there after a crash."),
    method_def<VectorDatabase, has_sparse>(
        "has_sparse",
        "has_sparse($self)\n--\n\n"
        "Whether the database has a sparse vector index."),
    method_def<VectorDatabase, kSetSparseDoc, set_sparse>(),
    method_def<VectorDatabase, kSetHybridSparseDoc, set_hybrid_sparse>(),
    method_def<VectorDatabase, kSparseSearchDoc, sparse_search>(),
    method_def<VectorDatabase, kHybridSparseSearchDoc, hybrid_sparse_search>(),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Adds the six methods of kSparseMethods to the VectorDatabase Python class.
void bind_sparse(nb::class_<VectorDatabase>& cls) { add_methods(cls, kSparseMethods); }

}  // namespace vesk::py
