// Breadth-first traversals over the EdgeStore.
//
// The visited sets and queues hold views of the identifiers inside the store (and of the caller's
// start identifier); they live for one call, under the shared access that keeps the store still.
// Results are owned copies.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/string_hash.h"
#include "vector/graph/edge_store.h"

namespace vesk {

namespace {

using ViewSet = std::unordered_set<std::string_view, TransparentStringHash>;

// A first-in first-out queue of (identifier, depth) that never shrinks during one traversal.
class Frontier {
 public:
  explicit Frontier(std::string_view start) { items_.emplace_back(start, 0); }
  bool empty() const { return head_ == items_.size(); }
  std::pair<std::string_view, size_t> pop() { return items_[head_++]; }
  void push(std::string_view id, size_t depth) { items_.emplace_back(id, depth); }

 private:
  std::vector<std::pair<std::string_view, size_t>> items_;
  size_t head_ = 0;
};

struct KeyView {
  std::string_view from, to, type;
  friend bool operator==(const KeyView&, const KeyView&) = default;
};

struct KeyViewHash {
  size_t operator()(const KeyView& key) const {
    const uint64_t h = hash_string(key.from) * 0x9e3779b97f4a7c15ULL ^ hash_string(key.to);
    return (h * 0x9e3779b97f4a7c15ULL) ^ hash_string(key.type);
  }
};

}  // namespace

std::vector<std::string> EdgeStore::neighbors(std::string_view id, EdgeDirection direction,
                                              std::optional<std::string_view> type) const {
  std::vector<std::string> peers;
  for_each_neighbor(id, direction, type, [&](std::string_view peer) { peers.emplace_back(peer); });
  return peers;
}

size_t EdgeStore::node_degree(std::string_view id, EdgeDirection direction,
                              std::optional<std::string_view> type) const {
  size_t degree = 0;
  if (direction != EdgeDirection::Incoming) {
    for_each_match(outgoing_, id, type, [&](const EdgeRecord&) { ++degree; });
  }
  if (direction != EdgeDirection::Outgoing) {
    const bool skip_loops = direction == EdgeDirection::Both;
    for_each_match(incoming_, id, type, [&](const EdgeRecord& r) {
      if (!skip_loops || r.peer_id != id) ++degree;
    });
  }
  return degree;
}

std::vector<std::string> EdgeStore::traverse(std::string_view start, EdgeDirection direction,
                                             size_t max_depth,
                                             std::optional<std::string_view> type) const {
  std::vector<std::string> reached;
  if (max_depth == 0) return reached;
  ViewSet visited{start};
  Frontier queue(start);
  while (!queue.empty()) {
    const auto [node, depth] = queue.pop();
    if (depth >= max_depth) continue;
    for_each_neighbor(node, direction, type, [&](std::string_view peer) {
      if (!visited.insert(peer).second) return;
      reached.emplace_back(peer);
      queue.push(peer, depth + 1);
    });
  }
  return reached;
}

std::vector<TraversalHit> EdgeStore::traverse_edges(std::string_view start,
                                                    EdgeDirection direction, size_t max_depth,
                                                    std::optional<std::string_view> type) const {
  std::vector<TraversalHit> hits;
  if (max_depth == 0) return hits;
  ViewSet visited{start};
  Frontier queue(start);
  // The edge's other endpoint, as a view into the store's record (`node` may be a temporary).
  auto discover = [&](const EdgeRecord& record, bool out_side, std::string_view node,
                      size_t depth) {
    std::string_view peer = record.peer_id;
    if (!visited.insert(peer).second) return;
    queue.push(peer, depth + 1);
    Edge edge = out_side ? Edge{std::string(node), record.peer_id, record.edge_type,
                                record.weight, record.metadata}
                         : Edge{record.peer_id, std::string(node), record.edge_type,
                                record.weight, record.metadata};
    hits.push_back(TraversalHit{record.peer_id, depth + 1, std::move(edge)});
  };
  while (!queue.empty()) {
    const auto [node, depth] = queue.pop();
    if (depth >= max_depth) continue;
    if (direction != EdgeDirection::Incoming) {
      for_each_match(outgoing_, node, type,
                     [&](const EdgeRecord& r) { discover(r, true, node, depth); });
    }
    if (direction != EdgeDirection::Outgoing) {
      // Under Both a self-loop was seen on the outgoing side already.
      const bool skip_loops = direction == EdgeDirection::Both;
      for_each_match(incoming_, node, type, [&](const EdgeRecord& r) {
        if (!skip_loops || r.peer_id != node) discover(r, false, node, depth);
      });
    }
  }
  return hits;
}

bool EdgeStore::has_path(std::string_view from, std::string_view to, EdgeDirection direction,
                         size_t max_depth, std::optional<std::string_view> type) const {
  if (from == to) return true;
  if (max_depth == 0) return false;
  ViewSet visited{from};
  Frontier queue(from);
  bool found = false;
  while (!queue.empty() && !found) {
    const auto [node, depth] = queue.pop();
    if (depth >= max_depth) continue;
    for_each_neighbor(node, direction, type, [&](std::string_view peer) {
      if (found) return;
      if (peer == to) {
        found = true;
      } else if (visited.insert(peer).second) {
        queue.push(peer, depth + 1);
      }
    });
  }
  return found;
}

std::optional<std::vector<std::string>> EdgeStore::shortest_path(
    std::string_view from, std::string_view to, EdgeDirection direction, size_t max_depth,
    std::optional<std::string_view> type) const {
  if (from == to) return std::vector<std::string>{std::string(from)};
  if (max_depth == 0) return std::nullopt;
  // Each discovered node's parent; the start is its own.
  std::unordered_map<std::string_view, std::string_view, TransparentStringHash> parent{
      {from, from}};
  Frontier queue(from);
  bool found = false;
  while (!queue.empty() && !found) {
    const auto [node, depth] = queue.pop();
    if (depth >= max_depth) continue;
    for_each_neighbor(node, direction, type, [&](std::string_view peer) {
      if (found || !parent.emplace(peer, node).second) return;
      if (peer == to) {
        found = true;
      } else {
        queue.push(peer, depth + 1);
      }
    });
  }
  if (!found) return std::nullopt;
  std::vector<std::string> path{std::string(to)};
  for (std::string_view node = parent.at(to); node != from; node = parent.at(node)) {
    path.emplace_back(node);
  }
  path.emplace_back(from);
  std::ranges::reverse(path);
  return path;
}

Subgraph EdgeStore::subgraph(std::string_view center, size_t max_depth, EdgeDirection direction,
                             std::optional<std::string_view> type) const {
  const std::vector<std::string> reached = traverse(center, direction, max_depth, type);
  ViewSet nodes{center};
  nodes.insert(reached.begin(), reached.end());
  std::unordered_set<KeyView, KeyViewHash> seen;
  Subgraph result;
  for (std::string_view node : nodes) {
    for_each_match(outgoing_, node, type, [&](const EdgeRecord& r) {
      if (nodes.contains(r.peer_id) && seen.insert(KeyView{node, r.peer_id, r.edge_type}).second) {
        result.edges.push_back(
            Edge{std::string(node), r.peer_id, r.edge_type, r.weight, r.metadata});
      }
    });
    if (direction == EdgeDirection::Outgoing) continue;
    for_each_match(incoming_, node, type, [&](const EdgeRecord& r) {
      if (nodes.contains(r.peer_id) && seen.insert(KeyView{r.peer_id, node, r.edge_type}).second) {
        result.edges.push_back(
            Edge{r.peer_id, std::string(node), r.edge_type, r.weight, r.metadata});
      }
    });
  }
  result.node_ids.assign(nodes.begin(), nodes.end());
  return result;
}

}  // namespace vesk
