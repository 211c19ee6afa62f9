// open(): validates the arguments, decides where the database lives and builds its store.
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "arguments.h"
#include "common/defaults.h"
#include "common/str_cat.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"
#include "fast_call.h"
#include "format/paths.h"

namespace vesk::py {

namespace {

namespace fs = std::filesystem;

// The arguments of open() after conversion; optional fields are empty when left out, and the three
// nb::object fields then hold None, their meaning decided only by the validation in open_database.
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

// Goes through unsigned char, because std::tolower on a negative char value is undefined.
std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// None and False turn quantization off and True turns it on. A str is compared case-insensitively,
// so 'SQ8' or 'Scalar' also turn it on. Any other type raises, including the int 1, because only
// exact bools pass PyBool_Check.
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
  // None gives an absent field rather than zero.
  if (value.is_none()) return std::nullopt;
  return static_cast<uint8_t>(to_unsigned(value, UINT8_MAX));
}

// True gives a MultiVectorConfig with its defaults, while None and False give none. A dict
// overrides only the keys it holds, seed among them, and ignores any others. None for d_proj or
// pool_factor inside the dict sets that field to empty.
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

// Bounds an explicit m to 4..64; an absent m passes here, and check_graph_params substitutes
// kDefaultM for it.
void check_m(std::optional<size_t> m) {
  if (m && (*m < 4 || *m > 64)) raise_value_error(str_cat("m must be between 4 and 64, got ", *m));
}

// The graph parameters every write needs: an ef_construction of at least m, defaults counting
// for the ones left out.
void check_graph_params(std::optional<size_t> m, std::optional<size_t> ef_construction) {
  const size_t effective_m = m.value_or(kDefaultM);
  const size_t effective_ef = ef_construction.value_or(kDefaultEfConstruction);
  // Example: m=32 with ef_construction=16 raises "ef_construction (16) must be >= m (32)"; with
  // ef_construction left out, the default is compared against 32 instead.
  if (effective_ef < effective_m) {
    raise_value_error(str_cat("ef_construction (", effective_ef, ") must be >= m (", effective_m,
                              ")"));
  }
}

// The largest oversampling factor: a search never fetches more candidates than a store can hold
// records (slots are u32), and larger factors overflow the candidate count.
constexpr float kMaxOversample = 4294967296.0f;

// Copies the converted arguments as given, so empty optionals stay empty; config["hnsw"] is merged
// afterwards by apply_hnsw_config, and only on the path that creates a new persistent
// single-vector store.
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
  // The build reports failure through its result rather than by throwing; the failure becomes a
  // ValueError carrying the store's message.
  if (!store) raise_value_error("Failed to create store: " + store.error().message());
  return std::move(*store);
}

// Fills m / ef_construction / ef_search from config["hnsw"] where the arguments left them out.
void apply_hnsw_config(const OpenArgs& args, VectorStoreOptions& options) {
  // A missing config, or a config without "hnsw", leaves the options as the arguments set them.
  if (!args.config || !args.config->contains("hnsw")) return;
  nb::object hnsw = (*args.config)["hnsw"];
  if (!nb::isinstance<nb::dict>(hnsw)) raise_value_error("'hnsw' must be a dict");
  nb::dict dict = nb::borrow<nb::dict>(hnsw);
  auto take = [&](const char* key, const std::optional<uint64_t>& given,
                  std::optional<size_t>& option) {
    // A key is read only when its argument was left out, so m=16 with config {"hnsw": {"m": 32}}
    // keeps 16.
    if (!given && dict.contains(key)) option = to_unsigned(dict[key], SIZE_MAX);
  };
  take("m", args.m, options.m);
  take("ef_construction", args.ef_construction, options.ef_construction);
  take("ef_search", args.ef_search, options.ef_search);
  // Checked as the arguments are: a stored m the graph cannot lay out would fail every write.
  check_m(options.m);
  check_graph_params(options.m, options.ef_construction);
}

// After validation, the store is chosen by path: ":memory:" is built in memory, and an existing
// database file is opened. A directory or a path that does not exist gets a new database, and any
// other existing path raises.
VectorDatabase open_database(OpenArgs args) {
  // Validation, in order; nothing is opened before it passes.
  if (args.path.find('\0') != std::string::npos) {
    // The operating system would cut the path at the NUL: every file of the database would be
    // the same file.
    raise_value_error("path must not contain NUL characters");
  }
  check_m(args.m);
  // Parsed after check_m, so a bad m is reported before a bad quantization value.
  const bool quantization = parse_quantization(args.quantization);
  check_graph_params(args.m, args.ef_construction);
  std::optional<Metric> metric;
  if (args.metric) {
    const std::string name = lowercase(*args.metric);
    // The name is checked against this list before Metric::parse, so the dereference of its result
    // below only ever sees these names.
    if (name != "l2" && name != "euclidean" && name != "cosine" && name != "dot" && name != "ip") {
      raise_value_error(str_cat("Unknown metric: '", *args.metric,
                                "'. Valid: l2, euclidean, cosine, dot, ip"));
    }
    metric = *Metric::parse(name);
  }
  const std::optional<MultiVectorConfig> multi_vector = parse_multi_vector(args.multi_vector);
  // Combinations are checked only after each argument has parsed on its own, so a malformed value
  // is reported before any conflict between values.
  if (multi_vector && quantization) {
    raise_value_error("Multi-vector stores don't support quantization yet");
  }
  if (multi_vector && metric && *metric != Metric::InnerProduct) {
    raise_value_error(str_cat("Multi-vector stores score by inner product (MaxSim), got metric='",
                              *args.metric, "'. Valid: ip, dot, or no metric"));
  }
  if (quantization && metric && *metric != Metric::L2) {
    raise_value_error(
        str_cat("Quantization only supports L2 distance, got metric='", *args.metric, "'"));
  }
  // The negated form also rejects NaN, which fails every comparison; infinities fail
  // std::isfinite.
  if (args.oversample && !(std::isfinite(*args.oversample) && *args.oversample <= kMaxOversample)) {
    raise_value_error(str_cat("oversample must be finite and at most ", kMaxOversample, ", got ",
                              *args.oversample));
  }

  VectorDatabase db;
  db.path = args.path;
  db.dimensions = args.dimensions;
  // None becomes a null object, so later code tests is_valid() instead of comparing with None.
  db.embedding_fn = args.embedding_fn.is_none() ? nb::object() : args.embedding_fn;

  std::optional<VectorStore> store;
  // ":memory:" is matched exactly. In-memory stores never read config, since apply_hnsw_config
  // runs only on the branch that creates a new single-vector store at a path.
  if (args.path == ":memory:") {
    if (multi_vector) {
      store = unwrap(VectorStore::multi_vector_with(args.dimensions, *multi_vector));
      db.is_multi_vector = true;
    } else {
      store = build_in_memory(build_store_options(args, quantization, metric));
    }
  } else {
    // Existence is tested on the database file derived from the path, not on args.path itself.
    const std::string file = compute_vesk_path(args.path);
    std::error_code ec;
    // Passing ec keeps a filesystem error from throwing; fs::exists then returns false, as for a
    // missing file.
    if (fs::exists(file, ec)) {
      // An existing database opens with its stored settings: m, metric, quantization and the other
      // options validated above are not applied to it.
      store = unwrap(VectorStore::open(args.path));
      // Only multi_vector=True against a single-vector file raises; a call without multi_vector on
      // a multi-vector file opens it as multi-vector.
      if (multi_vector && !store->is_multi_vector()) {
        raise_value_error("Cannot open existing single-vector database with multi_vector=True");
      }
      db.is_persistent = true;
      db.is_multi_vector = store->is_multi_vector();
      // A stored dimension of 0 keeps the caller's value; any other stored value replaces it.
      if (store->dimensions() != 0) db.dimensions = store->dimensions();
    } else if (fs::is_directory(args.path, ec) || !fs::exists(args.path, ec)) {
      db.is_persistent = true;
      if (multi_vector) {
        store = unwrap(VectorStore::multi_vector_with(args.dimensions, *multi_vector));
        // The multi-vector store is made in memory and then written to the path, whereas the
        // single-vector branch creates its store from the options in one call.
        unwrap(store->persist(args.path));
        db.is_multi_vector = true;
      } else {
        VectorStoreOptions options = build_store_options(args, quantization, metric);
        apply_hnsw_config(args, options);
        store = unwrap(VectorStore::open_with_options(args.path, options));
      }
    } else {
      // An existing file that is not a database (a mistyped path, say): handing out an
      // in-memory store would silently lose every write the caller meant to persist.
      raise_value_error(str_cat("Cannot open '", args.path,
                                "': the path is an existing file that is not a database"));
    }
  }
  // Every branch that reaches this line has set store, because the others raise; the store then
  // moves into state held by shared_ptr.
  db.inner = std::make_shared<VectorDatabaseInner>(std::move(*store));
  warn_of_damage(db.inner->store.open_damage());
  return db;
}

// The first line ending in "--" and a blank line is the signature form CPython reads into
// __text_signature__, so help() shows the parameters.
constexpr char kOpenDoc[] =
    "open(path, dimensions=0, m=None, ef_construction=None, ef_search=None, quantization=None, "
    "metric=None, multi_vector=None, config=None, embedding_fn=None, rescore=None, "
    "oversample=None)\n--\n\n"
    "Open a vector database.\n\n"
    "path is \":memory:\" for a database that lives in memory only, or a file path for a\n"
    "persistent one. dimensions fixes the vector length (0: the first vector decides).\n"
    "m, ef_construction and ef_search tune the HNSW graph; metric is \"l2\" (default),\n"
    "\"cosine\" or \"dot\"; quantization=True (or \"sq8\") stores 8-bit codes in the graph and\n"
    "rescores with full-precision vectors. embedding_fn turns lists of texts into vectors.";

// Converts the arguments in parameter order; the interpretation of quantization, multi_vector
// and embedding_fn belongs to the validation.
OpenArgs open_args(const Arguments<12>& a) {
  // Absent arguments become None, so the validation handles a left-out argument and an explicit
  // None the same way.
  auto object = [](nb::handle arg) { return absent(arg) ? nb::none() : nb::borrow(arg); };
  OpenArgs args;
  args.path = str_named("path", a[0]);
  // A missing dimensions is 0.
  args.dimensions = a[1].is_valid() ? unsigned_argument("dimensions", a[1], UINT64_MAX) : 0;
  args.m = optional_unsigned("m", a[2], UINT64_MAX);
  args.ef_construction = optional_unsigned("ef_construction", a[3], UINT64_MAX);
  args.ef_search = optional_unsigned("ef_search", a[4], UINT64_MAX);
  args.quantization = object(a[5]);
  args.metric = optional_str("metric", a[6]);
  args.multi_vector = object(a[7]);
  args.config = optional_dict("config", a[8]);
  args.embedding_fn = object(a[9]);
  args.rescore = optional_bool("rescore", a[10]);
  args.oversample = optional_float32("oversample", a[11]);
  return args;
}

// Parses and validates the arguments, opens the database, then casts the VectorDatabase to its
// Python object.
nb::object open_function(const Arguments<12>& args) {
  return nb::cast(open_database(open_args(args)));
}

// It has static storage because the function object made in bind_open keeps a pointer to this
// PyMethodDef for as long as it lives.
PyMethodDef kOpenDef = function_def<kOpenDoc, open_function>();

}  // namespace

void bind_open(nb::module_& m) {
  // There is no self object, and the module name becomes the function's __module__. The new
  // reference is stolen, and a null result means a Python error is already set.
  nb::object function = nb::steal(PyCFunction_NewEx(&kOpenDef, nullptr, m.attr("__name__").ptr()));
  if (!function.is_valid()) throw nb::python_error();
  m.attr("open") = function;
}

}  // namespace vesk::py
