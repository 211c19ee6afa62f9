// VectorDatabase.search, search_batch and the _debug_search_timing diagnostic.
#include <chrono>

#include <nanobind/stl/optional.h>

#include "common/str_cat.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"
#include "filters.h"

namespace vesk::py {

namespace {

struct SearchArgs {
  size_t k;
  std::optional<size_t> ef;
  std::optional<nb::dict> filter;
  std::optional<float> max_distance;
};

// The argument checks shared by search and search_batch, in their order. A given filter is
// parsed into `filter`, which the options point to.
SearchOptions checked_options(const SearchArgs& args, std::optional<MetadataFilter>& filter) {
  if (args.k == 0) raise_value_error("k must be greater than 0");
  if (args.ef && *args.ef < args.k) {
    raise_value_error(str_cat("ef (", *args.ef, ") must be >= k (", args.k, ")"));
  }
  if (args.max_distance && *args.max_distance < 0) {
    raise_value_error("max_distance must be non-negative");
  }
  SearchOptions options;
  if (args.filter) {
    filter = parse_filter(*args.filter);
    options.filter = &*filter;
  }
  options.ef = args.ef;
  options.max_distance = args.max_distance;
  return options;
}

std::vector<float> single_query(const VectorDatabase& db, nb::handle query) {
  if (nb::isinstance<nb::str>(query)) {
    if (!db.embedding_fn.is_valid()) {
      raise_value_error(
          "String query requires an embedding function. Pass embedding_fn to open() or provide a "
          "vector query.");
    }
    return std::move(call_embedding_fn(db.embedding_fn, {str_argument(query)})[0]);
  }
  std::vector<float> vector = extract_query_vector(query);
  if (db.dimensions != 0 && vector.size() != db.dimensions) {
    raise_value_error(str_cat("Query vector dimension (", vector.size(),
                              ") does not match database dimension (", db.dimensions, ")"));
  }
  return vector;
}

// Builds the index of a store that has none and more than 100 live records; under the caller's
// exclusive lock.
void build_index(VectorStore& store) {
  if (store.needs_index_build()) unwrap(store.rebuild_index());
}

// The lazy index build of a search: checked under the shared lock, built under the exclusive lock
// after checking again, so concurrent searches build it once.
void build_index_if_needed(VectorDatabase& db) {
  if (db.read([](const VectorStore& store) { return store.needs_index_build(); })) {
    db.write([](VectorStore& store) { return build_index(store); });
  }
}

// Multi-vector reranking: off when `rerank` is False, else by the given factor, else the
// store's default factor.
Rerank rerank_choice(std::optional<bool> rerank, std::optional<size_t> rerank_factor) {
  if (rerank && !*rerank) return {Rerank::Off, 0};
  if (rerank_factor) return {Rerank::Factor, *rerank_factor};
  return {Rerank::On, 0};
}

nb::list search(VectorDatabase& db, nb::handle query, size_t k, std::optional<size_t> ef,
                std::optional<nb::dict> filter, std::optional<float> max_distance,
                std::optional<bool> rerank, std::optional<size_t> rerank_factor) {
  std::optional<MetadataFilter> parsed;
  SearchOptions options = checked_options({k, ef, std::move(filter), max_distance}, parsed);
  // Token embeddings on a multi-vector database; otherwise one vector, which the store refuses
  // on a multi-vector database.
  std::vector<float> vector;
  std::vector<std::vector<float>> tokens;
  QueryData query_data;
  if (db.is_multi_vector && !nb::isinstance<nb::str>(query)) {
    tokens = extract_multi_vector_query(query);
    query_data = token_spans(tokens);
    options.rerank = rerank_choice(rerank, rerank_factor);
  } else {
    vector = single_query(db, query);
    query_data = std::span<const float>(vector);
  }
  build_index_if_needed(db);
  Metric metric;
  auto results = db.read_released([&](const VectorStore& store) {
    metric = store.metric();
    return store.query_with_options(query_data, k, options);
  });
  return results_to_py(unwrap(std::move(results)), metric);
}

nb::list search_batch(VectorDatabase& db, nb::handle queries, size_t k, std::optional<size_t> ef,
                      std::optional<nb::dict> filter, std::optional<float> max_distance) {
  std::optional<MetadataFilter> parsed;
  const SearchOptions options = checked_options({k, ef, std::move(filter), max_distance}, parsed);
  // Batch queries are single vectors, which mean nothing to a store of encoded documents.
  if (db.is_multi_vector) {
    raise_error(PyExc_RuntimeError,
                "search_batch takes single vectors; search a multi-vector database with search() "
                "and token embeddings");
  }
  const std::vector<std::vector<float>> vectors = extract_batch_queries(queries);
  db.write([](VectorStore& store) { return build_index(store); });
  Metric metric;
  auto outcomes = db.read_released([&](const VectorStore& store) {
    metric = store.metric();
    return store.search_batch_with_filter(vectors, k, options);
  });
  nb::list out;
  for (auto& outcome : outcomes) out.append(results_to_py(unwrap(std::move(outcome)), metric));
  return out;
}

nb::dict debug_search_timing(VectorDatabase& db, nb::handle query, size_t k, size_t n_iterations) {
  using Clock = std::chrono::steady_clock;
  const std::vector<float> vector = extract_query_vector(query);
  db.write([](VectorStore& store) { return build_index(store); });
  auto elapsed_us = [](Clock::time_point since) {
    return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
  };
  auto graph_search = [&](const VectorStore& store) {
    if (const SegmentManager* segments = store.segments()) (void)segments->search(vector, k, 100);
  };
  auto started = Clock::now();
  for (size_t i = 0; i < n_iterations; ++i) {
    unwrap(db.read_released(
        [&](const VectorStore& store) { return store.search_with_options(vector, k, {}); }));
  }
  const double a = elapsed_us(started);
  const bool indexed = db.read([](const VectorStore& store) { return store.segments() != nullptr; });
  double b = 0, c = 0;
  if (indexed) {
    started = Clock::now();
    for (size_t i = 0; i < n_iterations; ++i) db.read_released(graph_search);
    b = elapsed_us(started);
    started = Clock::now();
    db.read_released([&](const VectorStore& store) {
      for (size_t i = 0; i < n_iterations; ++i) graph_search(store);
    });
    c = elapsed_us(started);
  }
  const double n = n_iterations == 0 ? 1.0 : static_cast<double>(n_iterations);
  nb::dict timings;
  timings["search_per_call_us"] = a / n;
  timings["hnsw_per_call_us"] = b / n;
  timings["hnsw_tight_per_call_us"] = c / n;
  timings["overhead_per_call_us"] = (a - b) / n;
  timings["gil_overhead_per_call_us"] = (b - c) / n;
  timings["n_iterations"] = static_cast<double>(n_iterations);
  return timings;
}

}  // namespace

void bind_search(nb::class_<VectorDatabase>& cls) {
  cls.def("search", &search, nb::arg("query"), nb::arg("k"), nb::arg("ef").none() = nb::none(),
          nb::arg("filter").none() = nb::none(), nb::arg("max_distance").none() = nb::none(),
          nb::arg("rerank").none() = nb::none(), nb::arg("rerank_factor").none() = nb::none(),
          nb::sig("def search(self, query, k, ef=None, filter=None, max_distance=None, rerank=None, "
                  "rerank_factor=None)"),
          "The k nearest records to query (a vector, or a text with an embedding function).\n\n"
          "Returns dicts {\"id\", \"distance\", \"score\", \"metadata\"} in ascending distance.\n"
          "ef widens the graph search; max_distance drops farther results.")
      .def("search_batch", &search_batch, nb::arg("queries"), nb::arg("k"),
           nb::arg("ef").none() = nb::none(), nb::arg("filter").none() = nb::none(),
           nb::arg("max_distance").none() = nb::none(),
           nb::sig("def search_batch(self, queries, k, ef=None, filter=None, max_distance=None)"),
           "search() for every row of queries (a 2-D float32 array or a list of vectors), in\n"
           "parallel; one result list per query, in query order.")
      .def("_debug_search_timing", &debug_search_timing, nb::arg("query"), nb::arg("k"),
           nb::arg("n_iterations") = 100,
           nb::sig("def _debug_search_timing(self, query, k, n_iterations=100)"),
           "Microseconds per search call, split into graph time and per-call overhead.");
}

}  // namespace vesk::py
