// VectorDatabase.search, search_batch and the _debug_search_timing diagnostic.
#include <chrono>

#include <nanobind/stl/optional.h>

#include "arguments.h"
#include "buffers.h"
#include "common/str_cat.h"
#include "conversions.h"
#include "database.h"
#include "embedding.h"
#include "errors.h"
#include "fast_call.h"
#include "filters.h"
#include "results.h"

namespace vesk::py {

namespace {

// The arguments shared by search and search_batch, converted.
struct SearchArgs {
  size_t k;
  std::optional<size_t> ef;
  std::optional<nb::dict> filter;
  std::optional<float> max_distance;
};

SearchArgs search_args(nb::handle k, nb::handle ef, nb::handle filter, nb::handle max_distance) {
  return SearchArgs{unsigned_argument("k", k), optional_unsigned("ef", ef),
                    optional_dict("filter", filter), optional_float32("max_distance", max_distance)};
}

// The argument checks shared by search and search_batch, in their order.
SearchOptions checked_options(const SearchArgs& args) {
  if (args.k == 0) raise_value_error("k must be greater than 0");
  if (args.ef && *args.ef < args.k) {
    raise_value_error(str_cat("ef (", *args.ef, ") must be >= k (", args.k, ")"));
  }
  if (args.max_distance && *args.max_distance < 0) {
    raise_value_error("max_distance must be non-negative");
  }
  SearchOptions options;
  options.ef = args.ef;
  options.max_distance = args.max_distance;
  return options;
}

// A given filter parsed into `filter`, which the options then point to.
void parse_search_filter(const SearchArgs& args, std::optional<MetadataFilter>& filter,
                         SearchOptions& options) {
  if (!args.filter) return;
  filter = parse_filter(*args.filter);
  options.filter = &*filter;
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

// Pauses the cycle collector, when it runs, for the lifetime of the object. Every result
// dictionary is a container the collector tracks, and a batch makes thousands: running, the
// collector would start a young-generation pass every few hundred of them and older-generation
// passes over the results already made, although fresh results cannot form a cycle. Paused, it
// goes over them once, at its next pass after the batch.
class CollectorPause {
 public:
  CollectorPause() : was_running_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_running_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_running_;
};

// Builds the index of a store that has none and more than 100 live records, and installs a
// finished background merge; under the caller's exclusive lock.
void build_index(VectorStore& store) {
  if (store.needs_index_build()) unwrap(store.rebuild_index());
  store.install_finished_merge();
}


// Multi-vector reranking: off when `rerank` is False, else by the given factor, else the
// store's default factor.
Rerank rerank_choice(std::optional<bool> rerank, std::optional<size_t> rerank_factor) {
  if (rerank && !*rerank) return {Rerank::Off, 0};
  if (rerank_factor) return {Rerank::Factor, *rerank_factor};
  return {Rerank::On, 0};
}

constexpr char kSearchDoc[] =
    "search($self, query, k, ef=None, filter=None, max_distance=None, rerank=None, "
    "rerank_factor=None)\n--\n\n"
    "The k nearest records to query (a vector, or a text with an embedding function).\n\n"
    "Returns dicts {\"id\", \"distance\", \"score\", \"metadata\"} in ascending distance.\n"
    "ef widens the graph search; max_distance drops farther results.";
nb::object search(VectorDatabase& db, const Arguments<7>& a) {
  const SearchArgs args = search_args(a[1], a[2], a[3], a[4]);
  const std::optional<bool> rerank = optional_bool("rerank", a[5]);
  const std::optional<size_t> rerank_factor = optional_unsigned("rerank_factor", a[6]);
  SearchOptions options = checked_options(args);
  std::optional<MetadataFilter> parsed;
  parse_search_filter(args, parsed, options);
  // Token embeddings on a multi-vector database; otherwise one vector, which the store refuses
  // on a multi-vector database.
  std::vector<float> vector;
  std::vector<std::vector<float>> tokens;
  QueryData query_data;
  if (db.is_multi_vector && !PyUnicode_Check(a[0].ptr())) {
    tokens = extract_multi_vector_query(a[0]);
    query_data = token_spans(tokens);
    options.rerank = rerank_choice(rerank, rerank_factor);
  } else {
    vector = single_query(db, a[0]);
    query_data = std::span<const float>(vector);
  }
  build_index_if_needed(db);
  Metric metric;
  auto results = db.read_released([&](const VectorStore& store) {
    metric = store.metric();
    return store.query_with_options(query_data, args.k, options);
  });
  return results_to_py(unwrap(std::move(results)), metric);
}

constexpr char kSearchBatchDoc[] =
    "search_batch($self, queries, k, ef=None, filter=None, max_distance=None)\n--\n\n"
    "search() for every row of queries (a 2-D float32 array or a list of vectors), in\n"
    "parallel; one result list per query, in query order.";
nb::object search_batch(VectorDatabase& db, const Arguments<5>& a) {
  const SearchArgs args = search_args(a[1], a[2], a[3], a[4]);
  SearchOptions options = checked_options(args);
  // Batch queries are single vectors, which mean nothing to a store of encoded documents.
  if (db.is_multi_vector) {
    raise_error(PyExc_RuntimeError,
                "search_batch takes single vectors; search a multi-vector database with search() "
                "and token embeddings");
  }
  const std::vector<std::vector<float>> vectors = extract_batch_queries(a[0]);
  // The queries are read before the filter: a bad query batch is reported first.
  std::optional<MetadataFilter> parsed;
  parse_search_filter(args, parsed, options);
  db.exclusive([](VectorStore& store) { return build_index(store); });
  Metric metric;
  auto outcomes = db.read_released([&](const VectorStore& store) {
    metric = store.metric();
    return store.search_batch_with_filter(vectors, args.k, options);
  });
  nb::list out;
  const CollectorPause paused;
  for (auto& outcome : outcomes) out.append(results_to_py(unwrap(std::move(outcome)), metric));
  return out;
}

constexpr char kDebugSearchTimingDoc[] =
    "_debug_search_timing($self, query, k, n_iterations=100)\n--\n\n"
    "Microseconds per search call, split into graph time and per-call overhead.";
nb::object debug_search_timing(VectorDatabase& db, const Arguments<3>& args) {
  using Clock = std::chrono::steady_clock;
  const size_t k = unsigned_argument("k", args[1]);
  const size_t n_iterations = args[2].is_valid() ? unsigned_argument("n_iterations", args[2]) : 100;
  const std::vector<float> vector = extract_query_vector(args[0]);
  db.exclusive([](VectorStore& store) { return build_index(store); });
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

PyMethodDef kSearchMethods[] = {
    method_def<VectorDatabase, kSearchDoc, search>(),
    method_def<VectorDatabase, kSearchBatchDoc, search_batch>(),
    method_def<VectorDatabase, kDebugSearchTimingDoc, debug_search_timing>(),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Checked under the shared lock, built under the exclusive lock after checking again, so
// concurrent searches build it once. A merge that finished while no write came is installed the
// same way, so a store that is only searched does not keep paying for the segments it replaces.
void build_index_if_needed(VectorDatabase& db) {
  if (db.read([](const VectorStore& store) {
        return store.needs_index_build() || store.merge_ready();
      })) {
    db.exclusive([](VectorStore& store) { return build_index(store); });
  }
}

void bind_search(nb::class_<VectorDatabase>& cls) { add_methods(cls, kSearchMethods); }

}  // namespace vesk::py
