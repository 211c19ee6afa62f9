// VectorDatabase graph methods: adding and removing edges, edge lookups, traversals, paths,
// subgraphs and expansion.
//
// Every method holds the interpreter lock throughout. Arguments (direction texts included) are
// converted before the store lock is taken, results after it is released: the store hands back
// owned copies, or node numbers with the names that the node-name cache lacked.
#include <nanobind/stl/optional.h>

#include "arguments.h"
#include "buffers.h"
#include "common/str_cat.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"
#include "fast_call.h"
#include "json_values.h"

namespace vesk::py {

namespace {

// Matching is exact and case-sensitive: "Outgoing" or "out" raises ValueError.
EdgeDirection parse_direction(const std::string& text) {
  if (text == "outgoing") return EdgeDirection::Outgoing;
  if (text == "incoming") return EdgeDirection::Incoming;
  if (text == "both") return EdgeDirection::Both;
  raise_value_error(
      str_cat("Invalid direction '", text, "'. Expected 'outgoing', 'incoming', or 'both'."));
}

// Without a direction text the caller's fallback applies: get_edges and node_degree fall back to
// Both, every other method to Outgoing, as their docstrings state.
EdgeDirection direction_argument(nb::handle arg, EdgeDirection fallback) {
  std::optional<std::string> text = optional_str("direction", arg);
  return text ? parse_direction(*text) : fallback;
}

nb::object str_list(const std::vector<std::string>& items) {
  // The list is made at its final size and each slot is filled by PyList_SET_ITEM, which takes
  // over the reference that release() gives up.
  nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), checked(new_str(items[i])).release().ptr());
  }
  return list;
}

// An edge dict from its parts (borrowed); the keys are made once and shared by every dict.
nb::object edge_dict(PyObject* from, PyObject* to, PyObject* type, float weight,
                     const std::optional<JsonValue>& metadata) {
  // Interned once for the process and never released, so every edge dict shares the same five key
  // objects; a null here is an interning that failed, which the loop below checks.
  static PyObject* const keys[] = {
      PyUnicode_InternFromString("from_id"), PyUnicode_InternFromString("to_id"),
      PyUnicode_InternFromString("edge_type"), PyUnicode_InternFromString("weight"),
      PyUnicode_InternFromString("metadata")};
  // Same order as `keys`. The weight is widened to a Python float, and missing metadata becomes
  // None.
  const nb::object values[] = {nb::borrow(from), nb::borrow(to), nb::borrow(type),
                               nb::float_(static_cast<double>(weight)),
                               metadata ? json_to_pyobject(*metadata) : nb::none()};
  // Keys are inserted in a fixed order, so every edge dict lists from_id, to_id, edge_type, weight
  // and metadata in that order.
  nb::object dict = checked(PyDict_New());
  for (size_t i = 0; i < std::size(keys); ++i) {
    if (!keys[i] || PyDict_SetItem(dict.ptr(), keys[i], values[i].ptr()) != 0) {
      throw nb::python_error();
    }
  }
  return dict;
}

nb::object edge_to_dict(const Edge& edge) {
  // The three new strs are temporaries that live until the end of this full expression, so the
  // borrowed pointers stay valid while edge_dict takes its own references.
  return edge_dict(checked(new_str(edge.from_id)).ptr(), checked(new_str(edge.to_id)).ptr(),
                   checked(new_str(edge.edge_type)).ptr(), edge.weight, edge.metadata);
}

nb::object edge_list(const std::vector<Edge>& edges) {
  nb::list list;
  for (const Edge& edge : edges) list.append(edge_to_dict(edge));
  return list;
}

std::optional<JsonValue> optional_metadata(nb::handle arg) {
  // When absent(arg) holds the edge gets no metadata; any other value is converted to JSON.
  if (absent(arg)) return std::nullopt;
  return pyobject_to_json(arg);
}

// A member of an edge dict (a new reference), or an empty handle when it is missing.
nb::object member(nb::handle dict, const char* key) {
  // PyDict_GetItemString returns a borrowed pointer; borrowing it into an object keeps the value
  // alive while later conversions run Python code that could change the dict.
  PyObject* value = PyDict_GetItemString(dict.ptr(), key);
  return value ? nb::borrow(value) : nb::object();
}

nb::object required_member(nb::handle dict, const char* key) {
  nb::object value = member(dict, key);
  if (!value.is_valid()) raise_value_error(str_cat("Edge dict missing '", key, "'"));
  return value;
}

Edge edge_from_dict(nb::handle item) {
  // Each item must itself be a dict. A minimal {"from_id": "a", "to_id": "b", "edge_type": "x"}
  // gives weight 1.0 and no metadata.
  nb::dict dict = dict_argument("edges", item);
  Edge edge;
  edge.from_id = str_named("from_id", required_member(dict, "from_id"));
  edge.to_id = str_named("to_id", required_member(dict, "to_id"));
  edge.edge_type = str_named("edge_type", required_member(dict, "edge_type"));
  edge.weight = optional_float32("weight", member(dict, "weight")).value_or(1.0f);
  // An explicit None is metadata like any other value; only a missing key means none.
  if (nb::object metadata = member(dict, "metadata"); metadata.is_valid()) {
    edge.metadata = pyobject_to_json(metadata);
  }
  return edge;
}

constexpr char kAddEdgeDoc[] =
    "add_edge($self, from_id, to_id, edge_type, weight=1.0, metadata=None)\n--\n\n"
    "Adds the directed edge (from_id, to_id, edge_type), or replaces its weight and\n"
    "metadata when it exists.";
nb::object add_edge(VectorDatabase& db, const Arguments<5>& args) {
  // The strings and metadata are moved into the store call, since nothing reads them after it.
  std::string from = str_named("from_id", args[0]);
  std::string to = str_named("to_id", args[1]);
  std::string type = str_named("edge_type", args[2]);
  const float weight = optional_float32("weight", args[3]).value_or(1.0f);
  std::optional<JsonValue> metadata = optional_metadata(args[4]);
  unwrap(db.write([&](VectorStore& store) {
    return store.add_edge(std::move(from), std::move(to), std::move(type), weight,
                          std::move(metadata));
  }));
  return nb::none();
}

constexpr char kAddEdgesDoc[] =
    "add_edges($self, edges)\n--\n\n"
    "Adds edge dicts {\"from_id\", \"to_id\", \"edge_type\", \"weight\"?, \"metadata\"?};\n"
    "returns the number of new edges.";
nb::object add_edges(VectorDatabase& db, const Arguments<1>& args) {
  // Every item is converted to an Edge before the write starts, so a bad dict at any position
  // raises with no edge of the batch added.
  FastSequence sequence(args[0]);
  if (!sequence.valid()) {
    raise_type_error(str_cat("argument 'edges': '", short_type_name(args[0].ptr()),
                             "' object is not a sequence of edge dicts"));
  }
  std::vector<Edge> edges;
  edges.reserve(sequence.size());
  for (size_t i = 0; i < sequence.size(); ++i) edges.push_back(edge_from_dict(sequence[i]));
  // The store's count is the number of new edges, so edges that already existed and only had their
  // weight or metadata replaced are not counted.
  return nb::int_(
      unwrap(db.write([&](VectorStore& store) { return store.add_edges(std::move(edges)); })));
}

constexpr char kRemoveEdgeDoc[] =
    "remove_edge($self, from_id, to_id, edge_type)\n--\n\n"
    "Removes the edge; returns whether it existed.";
nb::object remove_edge(VectorDatabase& db, const Arguments<3>& args) {
  const std::string from = str_named("from_id", args[0]);
  const std::string to = str_named("to_id", args[1]);
  const std::string type = str_named("edge_type", args[2]);
  // True only when the exact (from_id, to_id, edge_type) edge existed before the call.
  return nb::bool_(
      unwrap(db.write([&](VectorStore& store) { return store.remove_edge(from, to, type); })));
}

constexpr char kGetEdgesDoc[] =
    "get_edges($self, id, direction='both', edge_type=None)\n--\n\n"
    "The edges of id as dicts {\"from_id\", \"to_id\", \"edge_type\", \"weight\", \"metadata\"}.";
nb::object get_edges(VectorDatabase& db, const Arguments<3>& args) {
  const std::string id = str_named("id", args[0]);
  const EdgeDirection direction = direction_argument(args[1], EdgeDirection::Both);
  const std::optional<std::string> type = optional_str("edge_type", args[2]);
  return edge_list(db.read(
      [&](const VectorStore& store) { return store.edges().get_edges(id, direction, type); }));
}

constexpr char kGetEdgeDoc[] =
    "get_edge($self, from_id, to_id, edge_type)\n--\n\nThe edge as a dict, or None.";
nb::object get_edge(VectorDatabase& db, const Arguments<3>& args) {
  const std::string from = str_named("from_id", args[0]);
  const std::string to = str_named("to_id", args[1]);
  const std::string type = str_named("edge_type", args[2]);
  std::optional<Edge> edge =
      db.read([&](const VectorStore& store) { return store.edges().get_edge(from, to, type); });
  // A missing edge is None, not an error.
  return edge ? edge_to_dict(*edge) : nb::none();
}

nb::object edge_count(VectorDatabase& db) {
  return nb::int_(db.read([](const VectorStore& store) { return store.edge_count(); }));
}

nb::object edge_types(VectorDatabase& db) {
  return str_list(db.read([](const VectorStore& store) { return store.edges().edge_types(); }));
}

nb::object node_ids(VectorDatabase& db) {
  return str_list(db.read([](const VectorStore& store) { return store.edges().node_ids(); }));
}

// The arguments of neighbors and node_degree: (id, direction, edge_type).
struct NodeQuery {
  std::string id;
  EdgeDirection direction;
  std::optional<std::string> type;
};
// The direction fallback comes from the caller, because neighbors and node_degree default to
// different directions.
NodeQuery node_query(const Arguments<3>& args, EdgeDirection fallback) {
  return NodeQuery{str_named("id", args[0]), direction_argument(args[1], fallback),
                   optional_str("edge_type", args[2])};
}

constexpr char kNeighborsDoc[] =
    "neighbors($self, id, direction='outgoing', edge_type=None)\n--\n\n"
    "The other endpoint of each edge of id, repeats included.";
nb::object neighbors(VectorDatabase& db, const Arguments<3>& args) {
  const NodeQuery q = node_query(args, EdgeDirection::Outgoing);
  return str_list(db.read(
      [&](const VectorStore& store) { return store.edges().neighbors(q.id, q.direction, q.type); }));
}

constexpr char kNodeDegreeDoc[] =
    "node_degree($self, id, direction='both', edge_type=None)\n--\n\n"
    "The number of edges of id (a self-loop counts once).";
nb::object node_degree(VectorDatabase& db, const Arguments<3>& args) {
  const NodeQuery q = node_query(args, EdgeDirection::Both);
  return nb::int_(db.read([&](const VectorStore& store) {
    return store.edges().node_degree(q.id, q.direction, q.type);
  }));
}

// The arguments of traverse and traverse_edges: (start_id, direction, max_depth, edge_type).
struct TraversalQuery {
  std::string start;
  EdgeDirection direction;
  size_t max_depth;
  std::optional<std::string> type;
};
TraversalQuery traversal_query(const Arguments<4>& args) {
  // max_depth defaults to 1 hop, so a plain traverse(id) returns only the direct neighbours.
  return TraversalQuery{str_named("start_id", args[0]),
                        direction_argument(args[1], EdgeDirection::Outgoing),
                        optional_unsigned("max_depth", args[2]).value_or(1),
                        optional_str("edge_type", args[3])};
}

constexpr char kTraverseDoc[] =
    "traverse($self, start_id, direction='outgoing', max_depth=1, edge_type=None)\n--\n\n"
    "The identifiers within max_depth hops, in breadth-first order, start excluded.";
nb::object traverse(VectorDatabase& db, const Arguments<4>& args) {
  const TraversalQuery q = traversal_query(args);
  // Inside the read the node-name cache maps the traversal's node numbers to names, fetching from
  // the edge store only the names it lacks; the Python list is built by list() after the lock is
  // released.
  const NodeNames::Lookup reached = db.read([&](const VectorStore& store) {
    return db.node_names->look_up(
        store.edges(), store.edges().traverse_nodes(q.start, q.direction, q.max_depth, q.type));
  });
  return db.node_names->list(reached);
}

constexpr char kTraverseEdgesDoc[] =
    "traverse_edges($self, start_id, direction='outgoing', max_depth=1, edge_type=None)"
    "\n--\n\n"
    "traverse() with each node's depth and discovering edge: dicts {\"id\", \"depth\", "
    "\"edge\"}.";
nb::object traverse_edges(VectorDatabase& db, const Arguments<4>& args) {
  const TraversalQuery q = traversal_query(args);
  // Each hit carries the node, its depth and the edge that first reached it; each hit becomes one
  // dict with a full edge dict inside.
  const std::vector<TraversalHit> hits = db.read([&](const VectorStore& store) {
    return store.edges().traverse_edges(q.start, q.direction, q.max_depth, q.type);
  });
  nb::list list;
  for (const TraversalHit& hit : hits) {
    nb::dict dict;
    dict["id"] = checked(new_str(hit.id));
    dict["depth"] = nb::int_(hit.depth);
    dict["edge"] = edge_to_dict(hit.edge);
    list.append(dict);
  }
  return list;
}

// The arguments of has_path and shortest_path: (from_id, to_id, direction, max_depth, edge_type).
struct PathQuery {
  std::string from;
  std::string to;
  EdgeDirection direction;
  size_t max_depth;
  std::optional<std::string> type;
};
PathQuery path_query(const Arguments<5>& args) {
  // max_depth defaults to 10 hops here, unlike traverse's 1.
  return PathQuery{str_named("from_id", args[0]), str_named("to_id", args[1]),
                   direction_argument(args[2], EdgeDirection::Outgoing),
                   optional_unsigned("max_depth", args[3]).value_or(10),
                   optional_str("edge_type", args[4])};
}

constexpr char kHasPathDoc[] =
    "has_path($self, from_id, to_id, direction='outgoing', max_depth=10, edge_type=None)"
    "\n--\n\nWhether to_id is within max_depth hops of from_id.";
nb::object has_path(VectorDatabase& db, const Arguments<5>& args) {
  const PathQuery q = path_query(args);
  return nb::bool_(db.read([&](const VectorStore& store) {
    return store.edges().has_path(q.from, q.to, q.direction, q.max_depth, q.type);
  }));
}

constexpr char kShortestPathDoc[] =
    "shortest_path($self, from_id, to_id, direction='outgoing', max_depth=10, "
    "edge_type=None)\n--\n\n"
    "A shortest path as a list of identifiers (both ends included), or None.";
nb::object shortest_path(VectorDatabase& db, const Arguments<5>& args) {
  const PathQuery q = path_query(args);
  auto path = db.read([&](const VectorStore& store) {
    return store.edges().shortest_path(q.from, q.to, q.direction, q.max_depth, q.type);
  });
  // A path that does not exist within max_depth hops is None rather than an empty list.
  return path ? str_list(*path) : nb::none();
}

constexpr char kSubgraphDoc[] =
    "subgraph($self, id, max_depth=1, direction='outgoing', edge_type=None)\n--\n\n"
    "The nodes within max_depth hops of id and every edge among them:\n"
    "{\"node_ids\": [...], \"edges\": [...]}.";
// The parameter order differs from traverse: max_depth comes second and direction third.
nb::object subgraph(VectorDatabase& db, const Arguments<4>& args) {
  const std::string id = str_named("id", args[0]);
  const size_t max_depth = optional_unsigned("max_depth", args[1]).value_or(1);
  const EdgeDirection direction = direction_argument(args[2], EdgeDirection::Outgoing);
  const std::optional<std::string> type = optional_str("edge_type", args[3]);
  // Bundles the graph with its names so both leave the read lambda as one value.
  struct Found {
    NumberedSubgraph graph;
    NodeNames::Lookup nodes;
  };
  Found found = db.read([&](const VectorStore& store) {
    NumberedSubgraph graph = store.edges().numbered_subgraph(id, max_depth, direction, type);
    NodeNames::Lookup nodes = db.node_names->look_up(store.edges(), std::move(graph.nodes));
    return Found{std::move(graph), std::move(nodes)};
  });
  nb::dict dict;
  // An empty lookup still yields the center itself, whether or not id appears in any edge.
  if (found.nodes.nodes.empty()) {
    // A center without edges is a subgraph of itself alone.
    dict["node_ids"] = str_list({id});
    dict["edges"] = nb::list();
    return dict;
  }
  nb::object node_ids = db.node_names->list(found.nodes);
  dict["node_ids"] = node_ids;
  // The ends' strs come from the node list, which holds them whatever Python code the dicts'
  // allocations run.
  auto node_str = [&](uint32_t position) { return PyList_GET_ITEM(node_ids.ptr(), position); };
  // One str per distinct edge type, made on first use and shared by every edge of that type: 1000
  // edges of 2 types make 2 strs.
  std::vector<nb::object> types(found.graph.type_names.size());
  // Made at its final size, so each slot is filled once by PyList_SET_ITEM, which takes over the
  // released reference.
  nb::object edges = checked(PyList_New(static_cast<Py_ssize_t>(found.graph.edges.size())));
  for (size_t i = 0; i < found.graph.edges.size(); ++i) {
    const NumberedEdge& edge = found.graph.edges[i];
    nb::object& type_str = types[edge.type];
    if (!type_str.is_valid()) type_str = checked(new_str(found.graph.type_names[edge.type]));
    PyList_SET_ITEM(edges.ptr(), static_cast<Py_ssize_t>(i),
                    edge_dict(node_str(edge.from), node_str(edge.to), type_str.ptr(), edge.weight,
                              edge.metadata)
                        .release()
                        .ptr());
  }
  dict["edges"] = edges;
  return dict;
}

constexpr char kExpandDoc[] =
    "expand($self, ids, direction='outgoing', edge_type=None)\n--\n\n"
    "The given identifiers and their direct neighbours, each once.";
nb::object expand(VectorDatabase& db, const Arguments<3>& args) {
  const std::vector<std::string> ids = str_list_named("ids", args[0]);
  const EdgeDirection direction = direction_argument(args[1], EdgeDirection::Outgoing);
  const std::optional<std::string> type = optional_str("edge_type", args[2]);
  // The store returns each identifier once, the given ones included.
  return str_list(
      db.read([&](const VectorStore& store) { return store.expand(ids, direction, type); }));
}

// Non-const with static storage: each method descriptor keeps a pointer to its entry, so the table
// must outlive the class. Methods without parameters are given their name and docstring directly,
// and the zero entry ends the table for add_methods.
PyMethodDef kGraphMethods[] = {
    method_def<VectorDatabase, kAddEdgeDoc, add_edge>(),
    method_def<VectorDatabase, kAddEdgesDoc, add_edges>(),
    method_def<VectorDatabase, kRemoveEdgeDoc, remove_edge>(),
    method_def<VectorDatabase, kGetEdgesDoc, get_edges>(),
    method_def<VectorDatabase, kGetEdgeDoc, get_edge>(),
    method_def<VectorDatabase, edge_count>("edge_count",
                                           "edge_count($self, /)\n--\n\nThe number of edges."),
    method_def<VectorDatabase, edge_types>(
        "edge_types", "edge_types($self, /)\n--\n\nThe distinct edge types, in no set order."),
    method_def<VectorDatabase, node_ids>(
        "node_ids", "node_ids($self, /)\n--\n\nEvery identifier an edge names, in no set order."),
    method_def<VectorDatabase, kNeighborsDoc, neighbors>(),
    method_def<VectorDatabase, kNodeDegreeDoc, node_degree>(),
    method_def<VectorDatabase, kTraverseDoc, traverse>(),
    method_def<VectorDatabase, kTraverseEdgesDoc, traverse_edges>(),
    method_def<VectorDatabase, kHasPathDoc, has_path>(),
    method_def<VectorDatabase, kShortestPathDoc, shortest_path>(),
    method_def<VectorDatabase, kSubgraphDoc, subgraph>(),
    method_def<VectorDatabase, kExpandDoc, expand>(),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Adds every graph method to the class in one pass; it is called once while the class is being set
// up.
void bind_graph(nb::class_<VectorDatabase>& cls) { add_methods(cls, kGraphMethods); }

}  // namespace vesk::py
