// open(): validates the arguments, decides where the database lives and builds its store.
#include <filesystem>
#include <optional>
#include <string>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "common/str_cat.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"

namespace vesk::py {

namespace {

namespace fs = std::filesystem;

struct OpenArgs {
  std::string path;
  uint64_t dimensions;
  std::optional<uint64_t> m, ef_construction, ef_search;
  nb::object quantization;
  std::optional<std::string> metric;
  nb::object multi_vector;
  std::optional<nb::dict> config;
  nb::object embedding_fn;
  std::optional<bool> rescore;
  std::optional<float> oversample;
};

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool parse_quantization(nb::handle q) {
  if (q.is_none()) return false;
  if (PyBool_Check(q.ptr())) return q.ptr() == Py_True;
  if (nb::isinstance<nb::str>(q)) {
    const std::string text = str_argument(q);
    const std::string mode = lowercase(text);
    if (mode == "sq8" || mode == "scalar") return true;
    raise_value_error(str_cat("Unknown quantization mode: '", text, "'. Valid: True, 'sq8'"));
  }
  raise_value_error("quantization must be True, False, or 'sq8'");
}

std::optional<uint8_t> optional_u8(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  return static_cast<uint8_t>(to_unsigned(value, UINT8_MAX));
}

std::optional<MultiVectorConfig> parse_multi_vector(nb::handle mv) {
  if (mv.is_none()) return std::nullopt;
  if (PyBool_Check(mv.ptr())) {
    return mv.ptr() == Py_True ? std::optional(MultiVectorConfig{}) : std::nullopt;
  }
  if (!nb::isinstance<nb::dict>(mv)) {
    raise_value_error(
        "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, "
        "pool_factor}");
  }
  nb::dict dict = nb::borrow<nb::dict>(mv);
  MultiVectorConfig config;
  if (dict.contains("repetitions")) {
    config.repetitions = static_cast<uint8_t>(to_unsigned(dict["repetitions"], UINT8_MAX));
  }
  if (dict.contains("partition_bits")) {
    config.partition_bits = static_cast<uint8_t>(to_unsigned(dict["partition_bits"], UINT8_MAX));
  }
  if (dict.contains("seed")) config.seed = to_unsigned(dict["seed"], UINT64_MAX);
  if (dict.contains("d_proj")) config.d_proj = optional_u8(dict["d_proj"]);
  if (dict.contains("pool_factor")) config.pool_factor = optional_u8(dict["pool_factor"]);
  return config;
}

// The database file: the path itself when its last component has the extension "vesk" (a dot
// that is not the component's first character), otherwise the path with ".vesk" appended.
std::string database_file_path(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "vesk") return path;
  return path + ".vesk";
}

VectorStoreOptions build_store_options(const OpenArgs& args, bool quantization,
                                       std::optional<Metric> metric) {
  VectorStoreOptions options;
  options.dimensions = args.dimensions;
  options.m = args.m;
  options.ef_construction = args.ef_construction;
  options.ef_search = args.ef_search;
  options.quantization = quantization;
  options.metric = metric;
  options.rescore = args.rescore;
  options.oversample = args.oversample;
  return options;
}

VectorStore build_in_memory(const VectorStoreOptions& options) {
  auto store = options.build();
  if (!store) raise_value_error("Failed to create store: " + store.error().message());
  return std::move(*store);
}

// Fills m / ef_construction / ef_search from config["hnsw"] where the arguments left them out.
void apply_hnsw_config(const OpenArgs& args, VectorStoreOptions& options) {
  if (!args.config || !args.config->contains("hnsw")) return;
  nb::object hnsw = (*args.config)["hnsw"];
  if (!nb::isinstance<nb::dict>(hnsw)) raise_value_error("'hnsw' must be a dict");
  nb::dict dict = nb::borrow<nb::dict>(hnsw);
  auto take = [&](const char* key, const std::optional<uint64_t>& given,
                  std::optional<size_t>& option) {
    if (!given && dict.contains(key)) option = to_unsigned(dict[key], SIZE_MAX);
  };
  take("m", args.m, options.m);
  take("ef_construction", args.ef_construction, options.ef_construction);
  take("ef_search", args.ef_search, options.ef_search);
}

VectorDatabase open_database(OpenArgs args) {
  // Validation, in order; nothing is opened before it passes.
  if (args.m && (*args.m < 4 || *args.m > 64)) {
    raise_value_error(str_cat("m must be between 4 and 64, got ", *args.m));
  }
  const bool quantization = parse_quantization(args.quantization);
  if (args.m && args.ef_construction && *args.ef_construction < *args.m) {
    raise_value_error(str_cat("ef_construction (", *args.ef_construction, ") must be >= m (",
                              *args.m, ")"));
  }
  std::optional<Metric> metric;
  if (args.metric) {
    const std::string name = lowercase(*args.metric);
    if (name != "l2" && name != "euclidean" && name != "cosine" && name != "dot" && name != "ip") {
      raise_value_error(str_cat("Unknown metric: '", *args.metric,
                                "'. Valid: l2, euclidean, cosine, dot, ip"));
    }
    metric = *Metric::parse(name);
  }
  const std::optional<MultiVectorConfig> multi_vector = parse_multi_vector(args.multi_vector);
  if (multi_vector && quantization) {
    raise_value_error("Multi-vector stores don't support quantization yet");
  }
  if (quantization && metric && *metric != Metric::L2) {
    raise_value_error(
        str_cat("Quantization only supports L2 distance, got metric='", *args.metric, "'"));
  }

  VectorDatabase db;
  db.path = args.path;
  db.dimensions = args.dimensions;
  db.embedding_fn = args.embedding_fn.is_none() ? nb::object() : args.embedding_fn;

  std::optional<VectorStore> store;
  if (args.path == ":memory:") {
    if (multi_vector) {
      store = unwrap(VectorStore::multi_vector_with(args.dimensions, *multi_vector));
      db.is_multi_vector = true;
    } else {
      store = build_in_memory(build_store_options(args, quantization, metric));
    }
  } else {
    const std::string file = database_file_path(args.path);
    std::error_code ec;
    if (fs::exists(file, ec)) {
      store = unwrap(VectorStore::open(args.path));
      if (multi_vector && !store->is_multi_vector()) {
        raise_value_error("Cannot open existing single-vector database with multi_vector=True");
      }
      db.is_persistent = true;
      db.is_multi_vector = store->is_multi_vector();
      if (store->dimensions() != 0) db.dimensions = store->dimensions();
    } else if (fs::is_directory(args.path, ec) || !fs::exists(args.path, ec)) {
      db.is_persistent = true;
      if (multi_vector) {
        store = unwrap(VectorStore::multi_vector_with(args.dimensions, *multi_vector));
        unwrap(store->persist(args.path));
        db.is_multi_vector = true;
      } else {
        VectorStoreOptions options = build_store_options(args, quantization, metric);
        apply_hnsw_config(args, options);
        if (quantization && fs::exists(args.path, ec)) {
          VectorStore probe = unwrap(VectorStore::open(args.path));
          if (!probe.is_empty()) {
            raise_value_error(
                "Cannot enable quantization on existing database. Create a new database with "
                "quantization.");
          }
        }
        store = unwrap(VectorStore::open_with_options(args.path, options));
      }
    } else {
      // An existing file that is not a database: an in-memory store from the options.
      store = build_in_memory(build_store_options(args, quantization, metric));
    }
  }
  db.inner = std::make_shared<VectorDatabaseInner>(std::move(*store));
  return db;
}

}  // namespace

void bind_open(nb::module_& m) {
  m.def(
      "open",
      [](std::string path, uint64_t dimensions, std::optional<uint64_t> m,
         std::optional<uint64_t> ef_construction, std::optional<uint64_t> ef_search,
         nb::object quantization, std::optional<std::string> metric, nb::object multi_vector,
         std::optional<nb::dict> config, nb::object embedding_fn, std::optional<bool> rescore,
         std::optional<float> oversample) {
        return open_database(OpenArgs{std::move(path), dimensions, m, ef_construction, ef_search,
                                      std::move(quantization), std::move(metric),
                                      std::move(multi_vector), std::move(config),
                                      std::move(embedding_fn), rescore, oversample});
      },
      nb::arg("path"), nb::arg("dimensions") = 0, nb::arg("m").none() = nb::none(),
      nb::arg("ef_construction").none() = nb::none(), nb::arg("ef_search").none() = nb::none(),
      nb::arg("quantization").none() = nb::none(), nb::arg("metric").none() = nb::none(),
      nb::arg("multi_vector").none() = nb::none(), nb::arg("config").none() = nb::none(),
      nb::arg("embedding_fn").none() = nb::none(), nb::arg("rescore").none() = nb::none(),
      nb::arg("oversample").none() = nb::none(),
      nb::sig("def open(path, dimensions=0, m=None, ef_construction=None, ef_search=None, "
              "quantization=None, metric=None, multi_vector=None, config=None, embedding_fn=None, "
              "rescore=None, oversample=None)"),
      "Open a vector database.\n\n"
      "path is \":memory:\" for a database that lives in memory only, or a file path for a\n"
      "persistent one. dimensions fixes the vector length (0: the first vector decides).\n"
      "m, ef_construction and ef_search tune the HNSW graph; metric is \"l2\" (default),\n"
      "\"cosine\" or \"dot\"; quantization=True (or \"sq8\") stores 8-bit codes in the graph and\n"
      "rescores with full-precision vectors. embedding_fn turns lists of texts into vectors.");
}

}  // namespace vesk::py
