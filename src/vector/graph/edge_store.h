// EdgeStore: typed, directed, weighted edges between identifiers, each kept twice - once in the
// outgoing list of its source, once in the incoming list of its target - so that either direction
// of a node is one hash lookup plus a scan of one list.
//
// Identifiers and edge types are interned: each node has a dense number, its name and its two
// lists in a table, and the lists name their peers and types by number, so that traversals walk
// plain arrays and mark visited nodes in a bit vector instead of hashing texts. A node's entry
// stays in the table once made; whether it "has a list" in a direction (what node_ids reports) is
// a flag of its own, set by add_edge and cleared only by remove_all_for.
//
// Invariants:
// - every edge (from, to, type) has exactly one link (to, type) in the outgoing list of `from` and
//   one link (from, type) in the incoming list of `to`, both naming the one value that holds its
//   weight and metadata; a self-loop is one edge with one link in each list; a value that no
//   link names is in the free list;
// - edge_count() is the number of edges;
// - lists keep insertion order, except that remove_edge swap-removes (the list's last link takes
//   the removed one's place); an emptied list still counts as a list, only remove_all_for drops
//   a node's lists;
// - the order of all_edges, edge_types, node_ids, gc_orphaned and to_bytes is unspecified; it is
//   the order in which nodes and types were first named.
//
// Not synchronised: mutations need exclusive access, lookups and traversals shared access. The
// traversals (traversal.cc) are breadth-first over the lists in stored order with a depth bound,
// a visited set and an optional edge-type filter compared byte-wise; they return owned copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "vector/graph/edge.h"
#include "vector/graph/node_set.h"
#include "storage/string_map.h"

namespace vesk {

// Edge metadata as stored (JSON text in the byte form and the log): the value when the text is
// one complete JSON document other than null, otherwise none.
std::optional<JsonValue> edge_metadata_from_text(std::string_view text);

// Names one store's numbering of its node names: while two stores report the same numbering,
// every node number both have stands for the same name in each, so what a caller keeps per node
// number stays valid as long as the numbering it was made under does. Numbers only ever get
// added to a store; a copy starts a numbering of its own (the two may give the next numbers to
// different names), and so does the source of a move, which may be refilled from scratch.
class NodeNumbering {
 public:
  NodeNumbering() : id_(next()) {}
  NodeNumbering(const NodeNumbering&) : id_(next()) {}
  NodeNumbering(NodeNumbering&& other) noexcept : id_(std::exchange(other.id_, next())) {}
  NodeNumbering& operator=(const NodeNumbering&) {
    id_ = next();
    return *this;
  }
  NodeNumbering& operator=(NodeNumbering&& other) noexcept {
    id_ = std::exchange(other.id_, next());
    return *this;
  }
  // Never 0, never shared by two numberings of one process.
  uint64_t id() const { return id_; }

 private:
  static uint64_t next() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t id_;
};

class EdgeStore {
 public:
  // --- mutations ---
  // Inserts the edge, or replaces the weight and metadata of the existing edge of its triple in
  // place (both directions), leaving positions and the count alone.
  void add_edge(Edge edge);
  // add_edge for each edge in order; returns how many were new.
  size_t add_edges(std::vector<Edge> edges);
  // Swap-removes the edge's record from both lists; false when there is no such edge.
  bool remove_edge(std::string_view from, std::string_view to, std::string_view edge_type);
  // Removes every edge touching `id` and drops both of its keys; the other lists keep their order.
  void remove_all_for(std::string_view id);
  // Every edge touching `id`: its outgoing edges in list order, then its incoming edges in list
  // order without the self-loops (listed already).
  std::vector<EdgeKey> edges_involving(std::string_view id) const;
  // Removes every edge with an endpoint for which `is_valid` is false.
  void gc_orphaned(const std::function<bool(std::string_view)>& is_valid);

  // --- lookups ---
  size_t edge_count() const { return edge_count_; }
  std::vector<Edge> get_outgoing(std::string_view id, std::optional<std::string_view> type) const;
  std::vector<Edge> get_incoming(std::string_view id, std::optional<std::string_view> type) const;
  // Both: the outgoing edges, then the incoming ones that are not self-loops.
  std::vector<Edge> get_edges(std::string_view id, EdgeDirection direction,
                              std::optional<std::string_view> type) const;
  std::optional<Edge> get_edge(std::string_view from, std::string_view to,
                               std::string_view edge_type) const;
  std::vector<Edge> all_edges() const;
  std::vector<std::string> edge_types() const;
  // Every key of either map, also those whose list has become empty.
  std::vector<std::string> node_ids() const;

  // --- traversals (traversal.cc) ---
  // The peers of `id`'s matching records (Both: outgoing then incoming), repeats included.
  std::vector<std::string> neighbors(std::string_view id, EdgeDirection direction,
                                     std::optional<std::string_view> type) const;
  // The number of matching records; under Both a self-loop counts once.
  size_t node_degree(std::string_view id, EdgeDirection direction,
                     std::optional<std::string_view> type) const;
  // Every node within max_depth hops, in discovery order, each once, start excluded.
  std::vector<std::string> traverse(std::string_view start, EdgeDirection direction,
                                    size_t max_depth, std::optional<std::string_view> type) const;
  // traverse in node numbers (see node_name).
  std::vector<uint32_t> traverse_nodes(std::string_view start, EdgeDirection direction,
                                       size_t max_depth, std::optional<std::string_view> type) const;
  // The name of a node number. Numbers are dense from 0 and keep their names for the life of the
  // store; another store (a rebuilt or reloaded one) may number the same names differently, and
  // has another numbering().
  const std::string& node_name(uint32_t node) const { return node_names_[node]; }
  uint64_t numbering() const { return numbering_.id(); }
  // As traverse, each node with its depth and the edge that discovered it.
  std::vector<TraversalHit> traverse_edges(std::string_view start, EdgeDirection direction,
                                           size_t max_depth,
                                           std::optional<std::string_view> type) const;
  // Whether `to` is within max_depth hops of `from` (always when they are equal).
  bool has_path(std::string_view from, std::string_view to, EdgeDirection direction,
                size_t max_depth, std::optional<std::string_view> type) const;
  // A shortest path from `from` to `to` of at most max_depth hops, both ends included; among
  // equally short paths the first found in list order.
  std::optional<std::vector<std::string>> shortest_path(
      std::string_view from, std::string_view to, EdgeDirection direction, size_t max_depth,
      std::optional<std::string_view> type) const;
  // The center and the nodes traverse reaches, with every matching edge among them once (also
  // edges against the traversal direction).
  Subgraph subgraph(std::string_view center, size_t max_depth, EdgeDirection direction,
                    std::optional<std::string_view> type) const;
  // subgraph in numbers; empty (no nodes at all) when the center has no edges.
  NumberedSubgraph numbered_subgraph(std::string_view center, size_t max_depth,
                                     EdgeDirection direction,
                                     std::optional<std::string_view> type) const;

  // --- byte form (edge_store_bytes.cc) ---
  // The edges in all_edges order: a LEB128 count, then per edge source, target and type as
  // length-prefixed UTF-8, the weight as f32 little-endian, and the metadata as an option byte
  // followed by length-prefixed JSON text. Never fails today: the JSON writer writes every value
  // (non-finite numbers are null already).
  Result<std::vector<uint8_t>> to_bytes() const;
  // Rebuilds a store by adding the stored edges in order: duplicate triples collapse, metadata
  // that is not a complete JSON document or is null is dropped. Fails on malformed bytes.
  static Result<EdgeStore> from_bytes(std::span<const uint8_t> bytes);

 private:
  // One direction of one edge in a node's list, with peer and type by number. The weight and
  // metadata live in the edge's value (shared by its two links), so that the lists a traversal
  // scans hold nothing it does not read.
  struct Link {
    uint32_t peer;
    uint32_t type;
    uint32_t value;  // index into values_
  };
  struct EdgeValue {
    float weight = 1.0f;
    std::optional<JsonValue> metadata;
  };
  struct Node {
    std::vector<Link> out;
    std::vector<Link> in;
    bool has_out = false;  // a list exists, possibly emptied
    bool has_in = false;
  };
  // An edge-type filter resolved to a number; a type never seen matches nothing.
  struct TypeFilter {
    bool any = true;
    std::optional<uint32_t> type;
    bool matches(const Link& link) const { return any || (type && *type == link.type); }
  };

  uint32_t intern_node(std::string_view id);
  uint32_t new_value(float weight, std::optional<JsonValue> metadata);
  void free_value(uint32_t value);
  uint32_t intern_type(std::string_view type);
  std::optional<uint32_t> find_node(std::string_view id) const;
  TypeFilter filter_of(std::optional<std::string_view> type) const;
  Edge edge_of(uint32_t from, uint32_t to, const Link& link) const;
  // The nodes within max_depth hops of `origin` in discovery order, origin first: the first
  // `count` entries of `nodes`.
  struct Reached {
    std::unique_ptr<uint32_t[]> nodes;
    size_t count;
  };
  Reached reach(uint32_t origin, EdgeDirection direction, size_t max_depth,
                const TypeFilter& filter) const;
  // What a search from both ends of a path query (distinct nodes) found. The forward side
  // discovers nodes exactly as the plain breadth-first search from `from` does - same levels,
  // same order, same first parents - and records each one's parent and discovery number; the
  // backward side records distances towards `to`, for every node within `backward_depth` hops.
  // `hops` is the length of the shortest paths (0: none within max_depth hops) and `meet` the
  // node, on one of them, at `hops - backward_depth` hops from `from` that the plain search
  // discovers first.
  struct PathSearch {
    struct Found {
      uint32_t parent;          // forward side
      uint32_t discovery;       // forward side
      uint32_t backward_level;  // backward side
    };
    size_t hops = 0;
    size_t backward_depth = 0;
    uint32_t meet = 0;
    NodeSet forward;   // the nodes the forward side reached
    NodeSet backward;  // the nodes the backward side reached
    std::unique_ptr<Found[]> found;  // per node, read only for the fields of a side that reached it
  };
  // Searches a level at a time from the side whose next level scans fewer list entries, until
  // the two sides meet. Only a path query needs the best meeting: a reachability query stops at
  // the first (and its `meet` may be another).
  PathSearch search_between(uint32_t from, uint32_t to, EdgeDirection direction, size_t max_depth,
                            const TypeFilter& filter, bool best_meet) const;
  // The number of list entries that expanding `frontier` scans, counted until it exceeds `limit`.
  size_t expansion_work(std::span<const uint32_t> frontier, EdgeDirection direction,
                        size_t limit) const;
  // The first neighbour of `node` (in the order of neighbors()) for which found(peer) holds.
  template <class Found>
  std::optional<uint32_t> find_neighbor(uint32_t node, EdgeDirection direction,
                                        const TypeFilter& filter, Found&& found) const;
  // Calls visit(peer) for each neighbour of `node`, in the order of neighbors().
  template <class Visit>
  void for_each_neighbor(uint32_t node, EdgeDirection direction, const TypeFilter& filter,
                         Visit&& visit) const;
  void decrement_count() {
    if (edge_count_ > 0) --edge_count_;
  }

  StringMap<uint32_t> node_index_;
  std::vector<std::string> node_names_;
  NodeNumbering numbering_;
  std::vector<Node> nodes_;
  std::vector<EdgeValue> values_;
  std::vector<uint32_t> free_values_;  // indexes of values_ that no edge uses
  StringMap<uint32_t> type_index_;
  std::vector<std::string> type_names_;
  size_t edge_count_ = 0;
};

template <class Found>
std::optional<uint32_t> EdgeStore::find_neighbor(uint32_t node, EdgeDirection direction,
                                                 const TypeFilter& filter, Found&& found) const {
  const Node& n = nodes_[node];
  if (direction != EdgeDirection::Incoming) {
    for (const Link& link : n.out) {
      if (filter.matches(link) && found(link.peer)) return link.peer;
    }
  }
  if (direction != EdgeDirection::Outgoing) {
    for (const Link& link : n.in) {
      if (filter.matches(link) && found(link.peer)) return link.peer;
    }
  }
  return std::nullopt;
}

template <class Visit>
void EdgeStore::for_each_neighbor(uint32_t node, EdgeDirection direction,
                                  const TypeFilter& filter, Visit&& visit) const {
  find_neighbor(node, direction, filter, [&](uint32_t peer) {
    visit(peer);
    return false;
  });
}

}  // namespace vesk
