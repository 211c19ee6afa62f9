// EdgeStore mutations and lookups.
#include "vector/graph/edge_store.h"

#include <algorithm>
#include <utility>

namespace vesk {

namespace {

// A linear scan for the link to `peer` of `type`; the invariants allow at most one, so the first
// match is the only one.
template <class Link>
auto find_link(std::vector<Link>& list, uint32_t peer, uint32_t type) {
  return std::ranges::find_if(list, [&](const Link& l) { return l.peer == peer && l.type == type; });
}

// Removes the link at `found` by moving the list's last link into its place.
template <class Link>
void swap_remove(std::vector<Link>& list, typename std::vector<Link>::iterator found) {
  *found = list.back();
  // When `found` is already the last link, it is copied onto itself and then popped, so exactly
  // one link still goes.
  list.pop_back();
}

}  // namespace

// try_emplace offers nodes_.size() as the number; only a fresh key appends a name and an entry,
// which keeps node_index_, node_names_ and nodes_ aligned by number.
uint32_t EdgeStore::intern_node(std::string_view id) {
  auto [entry, inserted] = node_index_.try_emplace(std::string(id), static_cast<uint32_t>(nodes_.size()));
  if (inserted) {
    node_names_.emplace_back(id);
    nodes_.emplace_back();
  }
  return entry->second;
}

uint32_t EdgeStore::intern_type(std::string_view type) {
  auto [entry, inserted] = type_index_.try_emplace(std::string(type), static_cast<uint32_t>(type_names_.size()));
  if (inserted) type_names_.emplace_back(type);
  return entry->second;
}

// Reuses the most recently freed index first, so values_ grows only when no freed slot is left.
uint32_t EdgeStore::new_value(float weight, std::optional<JsonValue> metadata) {
  EdgeValue value{weight, std::move(metadata)};
  if (free_values_.empty()) {
    values_.push_back(std::move(value));
    return static_cast<uint32_t>(values_.size() - 1);
  }
  const uint32_t index = free_values_.back();
  free_values_.pop_back();
  values_[index] = std::move(value);
  return index;
}

// Resetting the value releases its metadata now rather than when the slot is reused.
void EdgeStore::free_value(uint32_t value) {
  values_[value] = EdgeValue{};
  free_values_.push_back(value);
}

std::optional<uint32_t> EdgeStore::find_node(std::string_view id) const {
  auto found = node_index_.find(id);
  if (found == node_index_.end()) return std::nullopt;
  return found->second;
}

// No type means match every link. A type name never interned gives any=false with no number, which
// matches no link and makes remove_edge and get_edge return early.
EdgeStore::TypeFilter EdgeStore::filter_of(std::optional<std::string_view> type) const {
  if (!type) return TypeFilter{};
  auto found = type_index_.find(*type);
  if (found == type_index_.end()) return TypeFilter{false, std::nullopt};
  return TypeFilter{false, found->second};
}

// From and to are passed separately because a Link names only its peer; names and metadata are
// copied into an owned Edge.
Edge EdgeStore::edge_of(uint32_t from, uint32_t to, const Link& link) const {
  const EdgeValue& value = values_[link.value];
  return Edge{node_names_[from], node_names_[to], type_names_[link.type], value.weight,
              value.metadata};
}

// Only source.out is searched, since every edge has exactly one outgoing link. Rewriting the
// shared value in place updates what the incoming side reads too.
void EdgeStore::add_edge(Edge edge) {
  const uint32_t from = intern_node(edge.from_id);
  const uint32_t to = intern_node(edge.to_id);
  const uint32_t type = intern_type(edge.edge_type);
  Node& source = nodes_[from];
  Node& target = nodes_[to];
  // These are set even on a replacement; they make node_ids list a node again after remove_all_for
  // cleared them.
  source.has_out = true;
  target.has_in = true;
  if (auto existing = find_link(source.out, to, type); existing != source.out.end()) {
    values_[existing->value] = EdgeValue{edge.weight, std::move(edge.metadata)};
    return;
  }
  const uint32_t value = new_value(edge.weight, std::move(edge.metadata));
  source.out.push_back(Link{to, type, value});
  target.in.push_back(Link{from, type, value});
  ++edge_count_;
}

// Replacing an existing triple does not raise edge_count_, so the difference counts only new
// edges; adding (a, b, t) twice returns 1.
size_t EdgeStore::add_edges(std::vector<Edge> edges) {
  const size_t before = edge_count_;
  for (Edge& edge : edges) add_edge(std::move(edge));
  return edge_count_ - before;
}

bool EdgeStore::remove_edge(std::string_view from, std::string_view to,
                            std::string_view edge_type) {
  // These are lookups rather than interning, so an unknown name or type adds nothing to the tables
  // and returns false.
  const auto source = find_node(from);
  const auto target = find_node(to);
  const TypeFilter type = filter_of(edge_type);
  if (!source || !target || !type.type) return false;
  std::vector<Link>& out = nodes_[*source].out;
  const auto link = find_link(out, *target, *type.type);
  if (link == out.end()) return false;
  // The value index must be read and freed before swap_remove overwrites *link with the list's
  // last link.
  free_value(link->value);
  swap_remove(out, link);
  std::vector<Link>& in = nodes_[*target].in;
  // For a self-loop, source and target are one node, but its in list is a separate vector holding
  // the single mirror link.
  if (const auto mirror = find_link(in, *source, *type.type); mirror != in.end()) {
    swap_remove(in, mirror);
  }
  decrement_count();
  return true;
}

// The node's entry, name and number stay; only its lists and flags go. A self-loop is removed in
// the outgoing pass, whose erase also drops its incoming mirror, so it is counted down once.
void EdgeStore::remove_all_for(std::string_view id) {
  const auto found = find_node(id);
  if (!found) return;
  const uint32_t node = *found;
  // Each side's mirror links are erased from the peers' lists in place, keeping their order.
  auto detach = [&](std::vector<Link> Node::*own, std::vector<Link> Node::*mirror, bool Node::*has) {
    // Moving the list out first means erasing from the peers' lists never touches the vector being
    // iterated, even when the peer is this node.
    const std::vector<Link> links = std::exchange(nodes_[node].*own, {});
    nodes_[node].*has = false;
    for (const Link& link : links) {
      // This erase keeps order, unlike remove_edge's swap-remove; by the invariants at most one
      // link matches.
      std::erase_if(nodes_[link.peer].*mirror,
                    [&](const Link& l) { return l.peer == node && l.type == link.type; });
      free_value(link.value);
      decrement_count();
    }
  };
  detach(&Node::out, &Node::in, &Node::has_out);
  detach(&Node::in, &Node::out, &Node::has_in);
}

std::vector<EdgeKey> EdgeStore::edges_involving(std::string_view id) const {
  std::vector<EdgeKey> keys;
  const auto node = find_node(id);
  if (!node) return keys;
  for (const Link& link : nodes_[*node].out) {
    keys.push_back(EdgeKey{std::string(id), node_names_[link.peer], type_names_[link.type]});
  }
  for (const Link& link : nodes_[*node].in) {
    if (link.peer == *node) continue;  // a self-loop, listed already
    keys.push_back(EdgeKey{node_names_[link.peer], std::string(id), type_names_[link.type]});
  }
  return keys;
}

// Calls is_valid once per node number, including nodes with emptied lists. Keys are collected
// before removing, because remove_edge swap-removes within the very lists being walked.
void EdgeStore::gc_orphaned(const std::function<bool(std::string_view)>& is_valid) {
  std::vector<bool> valid(nodes_.size());
  for (uint32_t n = 0; n < nodes_.size(); ++n) valid[n] = is_valid(node_names_[n]);
  std::vector<EdgeKey> orphans;
  for (uint32_t n = 0; n < nodes_.size(); ++n) {
    for (const Link& link : nodes_[n].out) {
      if (!valid[n] || !valid[link.peer]) {
        orphans.push_back(EdgeKey{node_names_[n], node_names_[link.peer], type_names_[link.type]});
      }
    }
  }
  for (const EdgeKey& key : orphans) remove_edge(key.from_id, key.to_id, key.edge_type);
}

std::vector<Edge> EdgeStore::get_outgoing(std::string_view id,
                                          std::optional<std::string_view> type) const {
  return get_edges(id, EdgeDirection::Outgoing, type);
}

std::vector<Edge> EdgeStore::get_incoming(std::string_view id,
                                          std::optional<std::string_view> type) const {
  return get_edges(id, EdgeDirection::Incoming, type);
}

std::vector<Edge> EdgeStore::get_edges(std::string_view id, EdgeDirection direction,
                                       std::optional<std::string_view> type) const {
  std::vector<Edge> edges;
  const auto node = find_node(id);
  if (!node) return edges;
  const TypeFilter filter = filter_of(type);
  if (direction != EdgeDirection::Incoming) {
    for (const Link& link : nodes_[*node].out) {
      if (filter.matches(link)) edges.push_back(edge_of(*node, link.peer, link));
    }
  }
  if (direction != EdgeDirection::Outgoing) {
    // Under Both a self-loop was listed on the outgoing side.
    const bool skip_loops = direction == EdgeDirection::Both;
    for (const Link& link : nodes_[*node].in) {
      if (filter.matches(link) && !(skip_loops && link.peer == *node)) {
        edges.push_back(edge_of(link.peer, *node, link));
      }
    }
  }
  return edges;
}

std::optional<Edge> EdgeStore::get_edge(std::string_view from, std::string_view to,
                                        std::string_view edge_type) const {
  const auto source = find_node(from);
  const auto target = find_node(to);
  const TypeFilter type = filter_of(edge_type);
  if (!source || !target || !type.type) return std::nullopt;
  const std::vector<Link>& out = nodes_[*source].out;
  // This matches the same way as find_link, written inline because find_link takes a mutable list
  // and this method is const.
  auto found = std::ranges::find_if(
      out, [&](const Link& l) { return l.peer == *target && l.type == *type.type; });
  if (found == out.end()) return std::nullopt;
  return edge_of(*source, *target, *found);
}

std::vector<Edge> EdgeStore::all_edges() const {
  std::vector<Edge> edges;
  // edge_count_ equals the number of outgoing links, so the reserve is exact.
  edges.reserve(edge_count_);
  for (uint32_t n = 0; n < nodes_.size(); ++n) {
    for (const Link& link : nodes_[n].out) edges.push_back(edge_of(n, link.peer, link));
  }
  return edges;
}

// Type names are never dropped, so a type is reported only while some outgoing link uses it; once
// the last edge of type t is removed, t is no longer listed.
std::vector<std::string> EdgeStore::edge_types() const {
  std::vector<bool> used(type_names_.size());
  for (const Node& node : nodes_) {
    for (const Link& link : node.out) used[link.type] = true;
  }
  std::vector<std::string> types;
  for (uint32_t t = 0; t < used.size(); ++t) {
    if (used[t]) types.push_back(type_names_[t]);
  }
  return types;
}

std::vector<std::string> EdgeStore::node_ids() const {
  std::vector<std::string> ids;
  for (uint32_t n = 0; n < nodes_.size(); ++n) {
    // The flags outlive emptied lists, so a node whose edges all went through remove_edge or
    // gc_orphaned is still listed until remove_all_for.
    if (nodes_[n].has_out || nodes_[n].has_in) ids.push_back(node_names_[n]);
  }
  return ids;
}

}  // namespace vesk
