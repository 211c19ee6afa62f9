// EdgeStore mutations and lookups.
#include "vector/graph/edge_store.h"

#include <algorithm>
#include <unordered_set>

namespace vesk {

namespace {

bool names(const EdgeRecord& record, std::string_view peer, std::string_view type) {
  return record.peer_id == peer && record.edge_type == type;
}

// The first record of `list` naming (peer, type), or null.
EdgeRecord* find_record(std::vector<EdgeRecord>& list, std::string_view peer,
                        std::string_view type) {
  auto found = std::ranges::find_if(list, [&](const EdgeRecord& r) { return names(r, peer, type); });
  return found == list.end() ? nullptr : &*found;
}

// Removes the first record naming (peer, type) by moving the list's last record into its place.
bool swap_remove(std::vector<EdgeRecord>& list, std::string_view peer, std::string_view type) {
  EdgeRecord* record = find_record(list, peer, type);
  if (!record) return false;
  if (record != &list.back()) *record = std::move(list.back());
  list.pop_back();
  return true;
}

Edge outgoing_edge(std::string_view id, const EdgeRecord& record) {
  return Edge{std::string(id), record.peer_id, record.edge_type, record.weight, record.metadata};
}

Edge incoming_edge(std::string_view id, const EdgeRecord& record) {
  return Edge{record.peer_id, std::string(id), record.edge_type, record.weight, record.metadata};
}

}  // namespace

void EdgeStore::add_edge(Edge edge) {
  std::vector<EdgeRecord>& out = outgoing_[edge.from_id];
  if (EdgeRecord* existing = find_record(out, edge.to_id, edge.edge_type)) {
    existing->weight = edge.weight;
    existing->metadata = edge.metadata;
    auto in = incoming_.find(edge.to_id);
    if (in == incoming_.end()) return;
    if (EdgeRecord* mirror = find_record(in->second, edge.from_id, edge.edge_type)) {
      mirror->weight = edge.weight;
      mirror->metadata = std::move(edge.metadata);
    }
    return;
  }
  out.push_back(EdgeRecord{edge.to_id, edge.edge_type, edge.weight, edge.metadata});
  std::vector<EdgeRecord>& in = incoming_[edge.to_id];
  in.push_back(EdgeRecord{std::move(edge.from_id), std::move(edge.edge_type), edge.weight,
                          std::move(edge.metadata)});
  ++edge_count_;
}

size_t EdgeStore::add_edges(std::vector<Edge> edges) {
  const size_t before = edge_count_;
  for (Edge& edge : edges) add_edge(std::move(edge));
  return edge_count_ - before;
}

bool EdgeStore::remove_edge(std::string_view from, std::string_view to,
                            std::string_view edge_type) {
  auto out = outgoing_.find(from);
  if (out == outgoing_.end() || !swap_remove(out->second, to, edge_type)) return false;
  if (auto in = incoming_.find(to); in != incoming_.end()) swap_remove(in->second, from, edge_type);
  decrement_count();
  return true;
}

void EdgeStore::remove_all_for(std::string_view id) {
  // Each side's mirror records are erased from the peers' lists in place, keeping their order.
  auto detach = [&](Adjacency& own, Adjacency& mirror) {
    auto node = own.find(id);
    if (node == own.end()) return;
    const std::vector<EdgeRecord> records = std::move(node->second);
    own.erase(node);
    for (const EdgeRecord& record : records) {
      if (auto peer = mirror.find(record.peer_id); peer != mirror.end()) {
        std::erase_if(peer->second,
                      [&](const EdgeRecord& r) { return names(r, id, record.edge_type); });
      }
      decrement_count();
    }
  };
  detach(outgoing_, incoming_);
  detach(incoming_, outgoing_);
}

std::vector<EdgeKey> EdgeStore::edges_involving(std::string_view id) const {
  std::vector<EdgeKey> keys;
  for_each_match(outgoing_, id, std::nullopt, [&](const EdgeRecord& r) {
    keys.push_back(EdgeKey{std::string(id), r.peer_id, r.edge_type});
  });
  for_each_match(incoming_, id, std::nullopt, [&](const EdgeRecord& r) {
    if (r.peer_id != id) keys.push_back(EdgeKey{r.peer_id, std::string(id), r.edge_type});
  });
  return keys;
}

void EdgeStore::gc_orphaned(const std::function<bool(std::string_view)>& is_valid) {
  std::vector<EdgeKey> orphans;
  for (const auto& [from, records] : outgoing_) {
    const bool from_valid = is_valid(from);
    for (const EdgeRecord& r : records) {
      if (!from_valid || !is_valid(r.peer_id)) orphans.push_back(EdgeKey{from, r.peer_id, r.edge_type});
    }
  }
  for (const EdgeKey& key : orphans) remove_edge(key.from_id, key.to_id, key.edge_type);
}

std::vector<Edge> EdgeStore::get_outgoing(std::string_view id,
                                          std::optional<std::string_view> type) const {
  std::vector<Edge> edges;
  for_each_match(outgoing_, id, type, [&](const EdgeRecord& r) {
    edges.push_back(outgoing_edge(id, r));
  });
  return edges;
}

std::vector<Edge> EdgeStore::get_incoming(std::string_view id,
                                          std::optional<std::string_view> type) const {
  std::vector<Edge> edges;
  for_each_match(incoming_, id, type, [&](const EdgeRecord& r) {
    edges.push_back(incoming_edge(id, r));
  });
  return edges;
}

std::vector<Edge> EdgeStore::get_edges(std::string_view id, EdgeDirection direction,
                                       std::optional<std::string_view> type) const {
  if (direction == EdgeDirection::Incoming) return get_incoming(id, type);
  std::vector<Edge> edges = get_outgoing(id, type);
  if (direction == EdgeDirection::Both) {
    for_each_match(incoming_, id, type, [&](const EdgeRecord& r) {
      if (r.peer_id != id) edges.push_back(incoming_edge(id, r));
    });
  }
  return edges;
}

std::optional<Edge> EdgeStore::get_edge(std::string_view from, std::string_view to,
                                        std::string_view edge_type) const {
  const std::vector<EdgeRecord>* list = list_of(outgoing_, from);
  if (!list) return std::nullopt;
  auto found =
      std::ranges::find_if(*list, [&](const EdgeRecord& r) { return names(r, to, edge_type); });
  if (found == list->end()) return std::nullopt;
  return outgoing_edge(from, *found);
}

std::vector<Edge> EdgeStore::all_edges() const {
  std::vector<Edge> edges;
  edges.reserve(edge_count_);
  for (const auto& [from, records] : outgoing_) {
    for (const EdgeRecord& r : records) edges.push_back(outgoing_edge(from, r));
  }
  return edges;
}

std::vector<std::string> EdgeStore::edge_types() const {
  std::unordered_set<std::string_view, TransparentStringHash> types;
  for (const auto& [from, records] : outgoing_) {
    for (const EdgeRecord& r : records) types.insert(r.edge_type);
  }
  return {types.begin(), types.end()};
}

std::vector<std::string> EdgeStore::node_ids() const {
  std::unordered_set<std::string_view, TransparentStringHash> ids;
  for (const Adjacency* map : {&outgoing_, &incoming_}) {
    for (const auto& entry : *map) ids.insert(entry.first);
  }
  return {ids.begin(), ids.end()};
}

}  // namespace vesk
