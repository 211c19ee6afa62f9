// Breadth-first traversals over the EdgeStore, in node numbers: the visited set is a bit vector
// over the node table and the queue a plain array, both living for one call. Results are owned
// copies of the names.
#include <algorithm>
#include <memory>

#include "vector/graph/edge_store.h"

namespace vesk {

namespace {

// The queue of a breadth-first search: (node, depth) pairs in discovery order, the start first.
// Nothing is ever dequeued for good, so the queue is also the discovery order.
class Frontier {
 public:
  Frontier(size_t nodes, uint32_t start) : visited_(nodes) {
    visited_[start] = true;
    items_.emplace_back(start, 0);
  }
  bool empty() const { return head_ == items_.size(); }
  std::pair<uint32_t, size_t> pop() { return items_[head_++]; }
  // Queues `node` at `depth` unless it was seen before; returns whether it was new.
  bool reach(uint32_t node, size_t depth) {
    if (visited_[node]) return false;
    visited_[node] = true;
    items_.emplace_back(node, depth);
    return true;
  }
  std::vector<std::pair<uint32_t, size_t>> take_items() { return std::move(items_); }

 private:
  std::vector<bool> visited_;
  std::vector<std::pair<uint32_t, size_t>> items_;
  size_t head_ = 0;
};

}  // namespace

std::vector<std::string> EdgeStore::neighbors(std::string_view id, EdgeDirection direction,
                                              std::optional<std::string_view> type) const {
  std::vector<std::string> peers;
  if (const auto node = find_node(id)) {
    for_each_neighbor(*node, direction, filter_of(type),
                      [&](uint32_t peer) { peers.push_back(node_names_[peer]); });
  }
  return peers;
}

size_t EdgeStore::node_degree(std::string_view id, EdgeDirection direction,
                              std::optional<std::string_view> type) const {
  const auto node = find_node(id);
  if (!node) return 0;
  const TypeFilter filter = filter_of(type);
  size_t degree = 0;
  if (direction != EdgeDirection::Incoming) {
    degree += std::ranges::count_if(nodes_[*node].out, [&](const Link& l) { return filter.matches(l); });
  }
  if (direction != EdgeDirection::Outgoing) {
    const bool skip_loops = direction == EdgeDirection::Both;
    degree += std::ranges::count_if(nodes_[*node].in, [&](const Link& l) {
      return filter.matches(l) && !(skip_loops && l.peer == *node);
    });
  }
  return degree;
}

std::vector<std::pair<uint32_t, size_t>> EdgeStore::reach(uint32_t origin,
                                                          EdgeDirection direction,
                                                          size_t max_depth,
                                                          const TypeFilter& filter) const {
  Frontier queue(nodes_.size(), origin);
  while (!queue.empty()) {
    const auto [node, depth] = queue.pop();
    if (depth >= max_depth) continue;
    for_each_neighbor(node, direction, filter, [&](uint32_t peer) { queue.reach(peer, depth + 1); });
  }
  return queue.take_items();
}

std::vector<uint32_t> EdgeStore::traverse_nodes(std::string_view start, EdgeDirection direction,
                                                size_t max_depth,
                                                std::optional<std::string_view> type) const {
  std::vector<uint32_t> reached;
  const auto origin = find_node(start);
  if (max_depth == 0 || !origin) return reached;
  const auto found = reach(*origin, direction, max_depth, filter_of(type));
  reached.reserve(found.size() - 1);
  for (size_t i = 1; i < found.size(); ++i) reached.push_back(found[i].first);
  return reached;
}

std::vector<std::string> EdgeStore::traverse(std::string_view start, EdgeDirection direction,
                                             size_t max_depth,
                                             std::optional<std::string_view> type) const {
  const std::vector<uint32_t> nodes = traverse_nodes(start, direction, max_depth, type);
  std::vector<std::string> reached;
  reached.reserve(nodes.size());
  for (uint32_t node : nodes) {
    reached.push_back(node_names_[node]);
  }
  return reached;
}

std::vector<TraversalHit> EdgeStore::traverse_edges(std::string_view start,
                                                    EdgeDirection direction, size_t max_depth,
                                                    std::optional<std::string_view> type) const {
  std::vector<TraversalHit> hits;
  const auto origin = find_node(start);
  if (max_depth == 0 || !origin) return hits;
  const TypeFilter filter = filter_of(type);
  Frontier queue(nodes_.size(), *origin);
  while (!queue.empty()) {
    const auto [node, depth] = queue.pop();
    if (depth >= max_depth) continue;
    if (direction != EdgeDirection::Incoming) {
      for (const Link& link : nodes_[node].out) {
        if (filter.matches(link) && queue.reach(link.peer, depth + 1)) {
          hits.push_back(TraversalHit{node_names_[link.peer], depth + 1,
                                      edge_of(node, link.peer, link)});
        }
      }
    }
    if (direction != EdgeDirection::Outgoing) {
      // Under Both a self-loop was seen on the outgoing side already.
      const bool skip_loops = direction == EdgeDirection::Both;
      for (const Link& link : nodes_[node].in) {
        if (filter.matches(link) && !(skip_loops && link.peer == node) &&
            queue.reach(link.peer, depth + 1)) {
          hits.push_back(TraversalHit{node_names_[link.peer], depth + 1,
                                      edge_of(link.peer, node, link)});
        }
      }
    }
  }
  return hits;
}

std::optional<EdgeStore::ShortestPaths> EdgeStore::shortest_paths(
    uint32_t from, uint32_t to, EdgeDirection direction, size_t max_depth,
    const TypeFilter& filter) const {
  // Bit 1 marks nodes reached from `from`, bit 2 those reached (against the direction) from `to`.
  std::vector<uint8_t> marks(nodes_.size());
  struct Side {
    std::vector<std::vector<uint32_t>> levels;
    uint8_t mark;
    EdgeDirection direction;
    size_t depth() const { return levels.size() - 1; }
  };
  const EdgeDirection reverse = direction == EdgeDirection::Outgoing   ? EdgeDirection::Incoming
                                : direction == EdgeDirection::Incoming ? EdgeDirection::Outgoing
                                                                       : EdgeDirection::Both;
  Side forward{{{from}}, 1, direction};
  Side backward{{{to}}, 2, reverse};
  marks[from] = forward.mark;
  marks[to] = backward.mark;
  // No path of up to forward.depth() + backward.depth() hops exists before each round, so the
  // first round that meets finds every shortest path's middle node.
  std::vector<uint32_t> middle;
  while (middle.empty() && !forward.levels.back().empty() && !backward.levels.back().empty() &&
         forward.depth() + backward.depth() < max_depth) {
    Side& side = backward.levels.back().size() < forward.levels.back().size() ? backward : forward;
    std::vector<uint32_t> next;
    for (uint32_t node : side.levels.back()) {
      for_each_neighbor(node, side.direction, filter, [&](uint32_t peer) {
        if (marks[peer] & side.mark) return;
        marks[peer] |= side.mark;
        next.push_back(peer);
        if (marks[peer] == 3) middle.push_back(peer);
      });
    }
    side.levels.push_back(std::move(next));
  }
  if (middle.empty()) return std::nullopt;
  const size_t hops = forward.depth() + backward.depth();
  // The middle nodes are on the forward side's newest level (whichever side met the other). The
  // other nodes of the shortest paths are those of each side's earlier levels with an edge towards
  // a path node one level nearer the middle.
  const size_t meet = forward.depth();
  ShortestPaths paths{hops, std::vector<uint32_t>(nodes_.size(), kNoNode)};
  std::vector<uint32_t>& level_of = paths.level_of;
  for (uint32_t node : middle) level_of[node] = static_cast<uint32_t>(meet);
  for (size_t level = meet; level-- > 0;) {
    for (uint32_t node : forward.levels[level]) {
      for_each_neighbor(node, direction, filter, [&](uint32_t peer) {
        if (level_of[peer] == level + 1) level_of[node] = static_cast<uint32_t>(level);
      });
    }
  }
  for (size_t level = meet + 1; level <= hops; ++level) {
    for (uint32_t node : backward.levels[hops - level]) {
      for_each_neighbor(node, reverse, filter, [&](uint32_t peer) {
        if (level_of[peer] == level - 1) level_of[node] = static_cast<uint32_t>(level);
      });
    }
  }
  return paths;
}

bool EdgeStore::has_path(std::string_view from, std::string_view to, EdgeDirection direction,
                         size_t max_depth, std::optional<std::string_view> type) const {
  if (from == to) return true;
  const auto origin = find_node(from);
  const auto target = find_node(to);
  if (max_depth == 0 || !origin || !target) return false;
  return shortest_paths(*origin, *target, direction, max_depth, filter_of(type)).has_value();
}

std::optional<std::vector<std::string>> EdgeStore::shortest_path(
    std::string_view from, std::string_view to, EdgeDirection direction, size_t max_depth,
    std::optional<std::string_view> type) const {
  if (from == to) return std::vector<std::string>{std::string(from)};
  const auto origin = find_node(from);
  const auto target = find_node(to);
  if (max_depth == 0 || !origin || !target) return std::nullopt;
  const TypeFilter filter = filter_of(type);
  // The path is the one a plain breadth-first search from `from` meets first; the search from
  // both ends finds the few nodes that search needs to look at.
  const std::optional<ShortestPaths> paths =
      shortest_paths(*origin, *target, direction, max_depth, filter);
  if (!paths) return std::nullopt;
  // The plain search from `from` restricted to the nodes of shortest paths: a path node's possible
  // parents are all path nodes of the level before, whose order among themselves the restriction
  // keeps, so every path node gets the parent the unrestricted search would give it.
  std::vector<uint32_t> parent(nodes_.size(), kNoNode);
  parent[*origin] = *origin;
  std::vector<uint32_t> queue{*origin};
  bool found = false;
  for (size_t head = 0; head < queue.size() && !found; ++head) {
    const uint32_t node = queue[head];
    const uint32_t next_level = paths->level_of[node] + 1;
    for_each_neighbor(node, direction, filter, [&](uint32_t peer) {
      if (found || paths->level_of[peer] != next_level || parent[peer] != kNoNode) return;
      parent[peer] = node;
      found = peer == *target;
      queue.push_back(peer);
    });
  }
  std::vector<std::string> path;
  for (uint32_t node = *target; node != *origin; node = parent[node]) {
    path.push_back(node_names_[node]);
  }
  path.push_back(node_names_[*origin]);
  std::ranges::reverse(path);
  return path;
}

NumberedSubgraph EdgeStore::numbered_subgraph(std::string_view center, size_t max_depth,
                                              EdgeDirection direction,
                                              std::optional<std::string_view> type) const {
  NumberedSubgraph result;
  const auto origin = find_node(center);
  if (!origin) return result;
  const TypeFilter filter = filter_of(type);
  const auto found = reach(*origin, direction, max_depth, filter);
  // A node's position is read only once it is known to be a member, so the positions of the
  // other nodes need no initialising.
  std::vector<bool> member(nodes_.size());
  const std::unique_ptr<uint32_t[]> position(new uint32_t[nodes_.size()]);
  result.nodes.reserve(found.size());
  for (const auto& [node, depth] : found) {
    member[node] = true;
    position[node] = static_cast<uint32_t>(result.nodes.size());
    result.nodes.push_back(node);
  }
  // Every matching edge between members is in the outgoing list of its source, a member too, so
  // scanning the outgoing lists finds each exactly once, also those against the direction.
  for (uint32_t from = 0; from < result.nodes.size(); ++from) {
    for (const Link& link : nodes_[result.nodes[from]].out) {
      if (filter.matches(link) && member[link.peer]) {
        result.edges.push_back(
            NumberedEdge{from, position[link.peer], link.type, link.weight, link.metadata});
      }
    }
  }
  result.type_names = type_names_;
  return result;
}

Subgraph EdgeStore::subgraph(std::string_view center, size_t max_depth, EdgeDirection direction,
                             std::optional<std::string_view> type) const {
  NumberedSubgraph numbered = numbered_subgraph(center, max_depth, direction, type);
  Subgraph result;
  if (numbered.nodes.empty()) {
    result.node_ids.emplace_back(center);
    return result;
  }
  result.node_ids.reserve(numbered.nodes.size());
  for (uint32_t node : numbered.nodes) result.node_ids.push_back(node_names_[node]);
  result.edges.reserve(numbered.edges.size());
  for (NumberedEdge& edge : numbered.edges) {
    result.edges.push_back(Edge{result.node_ids[edge.from], result.node_ids[edge.to],
                                type_names_[edge.type], edge.weight, std::move(edge.metadata)});
  }
  return result;
}

}  // namespace vesk
