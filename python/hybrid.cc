// VectorDatabase.enable_text_search, has_text_search, search_text and search_hybrid.
//
// Text and hybrid searches hold the exclusive store lock from the flush that commits the text
// index (so that every earlier write is found) to the end of the search.
#include <charconv>
#include <cmath>

#include <nanobind/stl/string.h>

#include "arguments.h"
#include "buffers.h"
#include "common/str_cat.h"
#include "conversions.h"
#include "database.h"
#include "embedding.h"
#include "errors.h"
#include "fast_call.h"
#include "filters.h"
#include "json_values.h"

namespace vesk::py {

namespace {

// Used by search_hybrid only when k is absent; an explicit k of 0 is still refused further down.
constexpr size_t kDefaultHybridK = 10;

// A 32-bit float as the messages print it: shortest round-trip digits, never an exponent.
std::string float32_text(float value) {
  // NaN is tested first, so the alpha error message shows "NaN" whatever spelling to_chars would
  // give it.
  if (std::isnan(value)) return "NaN";
  char buffer[64];
  // With no precision given, to_chars writes the shortest digits that read back as the same float,
  // and fixed format never uses an exponent: 1.5f gives "1.5" and 0.0015f gives "0.0015". If
  // to_chars reports an error, the text falls back to str_cat.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : str_cat(value);
}

// The score is widened to a Python float. The metadata goes through json_to_pyobject, which
// refuses nesting deeper than kMaxMetadataDepth.
nb::dict scored_dict(std::string_view id, float score, const JsonValue& metadata) {
  nb::dict row;
  row["id"] = nb::str(id.data(), id.size());
  row["score"] = static_cast<double>(score);
  row["metadata"] = json_to_pyobject(metadata);
  return row;
}

// A score missing from one of the two rankings becomes None, as the search_hybrid docstring
// promises.
nb::object optional_float(const std::optional<float>& value) {
  return value ? nb::object(nb::float_(static_cast<double>(*value))) : nb::none();
}

// The flush before a text search, so that it finds every earlier write. A forked child's copy
// of a persistent database must not write the parent's files: it searches what the parent
// last committed.
Result<void> flush_before_text_search(VectorStore& store) {
  if (!store.has_text_search() || store.files_left_to_parent()) return {};
  // A failed flush returns its error, and each caller stops before it searches.
  return store.flush();
}

constexpr char kEnableTextSearchDoc[] =
    "enable_text_search($self, buffer_mb=None)\n--\n\n"
    "Create the full-text index (no effect when it exists). buffer_mb is the index\n"
    "writer's memory budget in MB (at least 15; default 50).";
nb::object enable_text_search(VectorDatabase& db, const Arguments<1>& a) {
  // buffer_mb is parsed before the existence check, so an argument of the wrong type raises even
  // when the index already exists.
  const std::optional<size_t> buffer_mb = optional_unsigned("buffer_mb", a[0]);
  // Nothing to write when the index exists, so a forked child may ask for it too.
  if (db.read([](const VectorStore& store) { return store.has_text_search(); })) return nb::none();
  unwrap(db.write(
      [&](VectorStore& store) { return store.enable_text_search_with_config(buffer_mb); }));
  return nb::none();
}

nb::object has_text_search(VectorDatabase& db) {
  return nb::bool_(db.read([](const VectorStore& store) { return store.has_text_search(); }));
}

constexpr char kSearchTextDoc[] =
    "search_text($self, query, k)\n--\n\n"
    "The k best BM25 matches of query: dicts {\"id\", \"score\", \"metadata\"}, best first.\n\n"
    "Bare words match any of them; \"quoted phrases\", +required, -excluded, AND, OR,\n"
    "NOT, parentheses and text:word are understood. Flushes the database first.";
// The arguments are checked before any lock is taken, so a k of 0 raises without flushing.
nb::object search_text(VectorDatabase& db, const Arguments<2>& a) {
  const std::string query = str_named("query", a[0]);
  const size_t k = unsigned_argument("k", a[1]);
  if (k == 0) raise_value_error("k must be greater than 0");
  auto rows = unwrap(db.exclusive([&](VectorStore& store) -> Result<std::vector<HybridRow>> {
    // Without a text index this is an InvalidArgument error, not an empty list.
    if (!store.has_text_search()) return Fail(ErrorCode::InvalidArgument, kTextSearchNotEnabled);
    if (auto flushed = flush_before_text_search(store); !flushed) {
      return std::unexpected(flushed.error());
    }
    auto hits = store.search_text(query, k);
    if (!hits) return std::unexpected(hits.error());
    std::vector<HybridRow> rows;
    // Each record is read under the same exclusive lock as the search. A hit with no record keeps
    // its place with empty metadata, so the rows match the hits in count and order.
    for (auto& [id, score] : *hits) {
      const std::optional<StoredItem> record = store.get(id);
      rows.push_back({std::move(id), score,
                      record ? record->metadata : JsonValue::empty_object()});
    }
    return rows;
  }));
  // The Python dicts are built from the rows once db.exclusive has returned them.
  nb::list out;
  for (const HybridRow& row : rows) out.append(scored_dict(row.id, row.score, row.metadata));
  return out;
}

// The query vector and text of a hybrid search: a str query_vector is embedded and doubles as
// the text unless query_text is given.
std::pair<std::vector<float>, std::string> hybrid_query(const VectorDatabase& db,
                                                        nb::handle query_vector,
                                                        const std::optional<std::string>& text) {
  // Example: search_hybrid("red shoes") embeds "red shoes" and also searches that text; with
  // query_text="shoes" the vector still comes from "red shoes".
  if (PyUnicode_Check(query_vector.ptr())) {
    if (!db.embedding_fn.is_valid()) {
      raise_value_error(
          "String query requires an embedding function. Pass embedding_fn to open() or provide "
          "(vector, text) arguments.");
    }
    std::string query = str_argument(query_vector);
    // The embedding function gets a one-element list, and the first vector it returns is the query
    // vector.
    std::vector<float> vector = std::move(call_embedding_fn(db.embedding_fn, {query})[0]);
    return {std::move(vector), text.value_or(std::move(query))};
  }
  // The vector is extracted before query_text is checked, so a malformed vector raises before a
  // missing query_text does.
  std::vector<float> vector = extract_query_vector(query_vector);
  if (!text) raise_value_error("query_text is required when query_vector is provided");
  return {std::move(vector), *text};
}

constexpr char kSearchHybridDoc[] =
    "search_hybrid($self, query_vector, query_text=None, k=10, filter=None, alpha=None, "
    "rrf_k=None, subscores=None)\n--\n\n"
    "Vector and text search fused by weighted reciprocal rank fusion.\n\n"
    "alpha weighs the vector ranking (1.0) against the text ranking (0.0), default 0.5;\n"
    "rrf_k is the rank constant (default 60). With subscores=True each dict also has\n"
    "\"keyword_score\" (BM25) and \"semantic_score\" (distance), None when absent from\n"
    "that ranking. A str query_vector is embedded and also used as the text.";
nb::object search_hybrid(VectorDatabase& db, const Arguments<7>& a) {
  const std::optional<std::string> query_text = optional_str("query_text", a[1]);
  const size_t k = absent(a[2]) ? kDefaultHybridK : unsigned_argument("k", a[2]);
  const std::optional<nb::dict> filter = optional_dict("filter", a[3]);
  const std::optional<float> alpha = optional_float32("alpha", a[4]);
  // UINT32_MAX is passed as the bound, which is the largest value the uint32_t in fusion_k can
  // hold.
  const std::optional<uint64_t> rrf_k = optional_unsigned("rrf_k", a[5], UINT32_MAX);
  const bool subscores = optional_bool("subscores", a[6]).value_or(false);
  if (k == 0) raise_value_error("k must be greater than 0");
  // NaN is outside every range too: it would make every fused score NaN.
  if (alpha && !(*alpha >= 0.0f && *alpha <= 1.0f)) {
    raise_value_error(str_cat("alpha must be between 0.0 and 1.0, got ", float32_text(*alpha)));
  }
  if (rrf_k && *rrf_k == 0) raise_value_error("rrf_k must be greater than 0");
  const std::optional<uint32_t> fusion_k =
      rrf_k ? std::optional<uint32_t>(static_cast<uint32_t>(*rrf_k)) : std::nullopt;
  // Embedding can run Python code, so it happens here, before any store lock is taken.
  auto [vector, text] = hybrid_query(db, a[0], query_text);
  std::optional<MetadataFilter> parsed;
  // The filter is parsed once. filter_ptr stays null when no filter is given and otherwise points
  // into parsed, which outlives both searches below.
  if (filter) parsed = parse_filter(*filter);
  const MetadataFilter* filter_ptr = parsed ? &*parsed : nullptr;

  nb::list out;
  // The two branches differ only in the row type and the store call. A subscore row nests the
  // fused result and carries its metadata alongside.
  if (subscores) {
    using Rows = std::vector<HybridSubscoreRow>;
    auto rows = unwrap(db.exclusive([&](VectorStore& store) -> Result<Rows> {
      // Unlike search_text, there is no has_text_search check here. The flush is skipped without
      // an index, and the store's hybrid search is left to decide the outcome.
      if (auto done = flush_before_text_search(store); !done) return std::unexpected(done.error());
      return store.search_hybrid_with_subscores(vector, text, k, filter_ptr, alpha, fusion_k);
    }));
    for (const HybridSubscoreRow& row : rows) {
      nb::dict d = scored_dict(row.result.id, row.result.score, row.metadata);
      d["keyword_score"] = optional_float(row.result.keyword_score);
      d["semantic_score"] = optional_float(row.result.semantic_score);
      out.append(d);
    }
    return out;
  }
  auto rows = unwrap(db.exclusive([&](VectorStore& store) -> Result<std::vector<HybridRow>> {
    if (auto done = flush_before_text_search(store); !done) return std::unexpected(done.error());
    return store.search_hybrid(vector, text, k, filter_ptr, alpha, fusion_k);
  }));
  for (const HybridRow& row : rows) out.append(scored_dict(row.id, row.score, row.metadata));
  return out;
}

// The table ends with the zeroed entry that PyMethodDef arrays require. has_text_search gets its
// name and docstring inline, while the others pass a doc constant that begins with the method's
// signature.
PyMethodDef kHybridMethods[] = {
    method_def<VectorDatabase, kEnableTextSearchDoc, enable_text_search>(),
    method_def<VectorDatabase, has_text_search>(
        "has_text_search", "has_text_search($self)\n--\n\nWhether the database has a full-text index."),
    method_def<VectorDatabase, kSearchTextDoc, search_text>(),
    method_def<VectorDatabase, kSearchHybridDoc, search_hybrid>(),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Adds the four text-search methods to the VectorDatabase class.
void bind_hybrid(nb::class_<VectorDatabase>& cls) { add_methods(cls, kHybridMethods); }

}  // namespace vesk::py
