// Breadth-first traversals over the EdgeStore, in node numbers: the visited set is a bit vector
// over the node table and the queue a plain array, both living for one call. Results are owned
// copies of the names.
#include <algorithm>
#include <memory>

#include "vector/graph/edge_store.h"

namespace vesk {

namespace {

// The queue of a breadth-first search: (node, depth) pairs in discovery order, the start first.
class Frontier {
 public:
  Frontier(size_t nodes, uint32_t start) : visited_(nodes) {
    visited_.insert(start);
    items_.emplace_back(start, 0);
  }
  bool empty() const { return head_ == items_.size(); }
  std::pair<uint32_t, size_t> pop() { return items_[head_++]; }
  // Queues `node` at `depth` unless it was seen before; returns whether it was new.
  bool reach(uint32_t node, size_t depth) {
    if (!visited_.insert(node)) return false;
    items_.emplace_back(node, depth);
    return true;
  }

 private:
  NodeSet visited_;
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

// The hot loop of every traversal: one bit per node for the visited set, and each peer written
// to the output unconditionally and kept only if it is new, so that the mix of new and seen
// peers costs no mispredicted branches. The output has room for every node and one more, the
// slot a seen peer is written to once every node is in.
EdgeStore::Reached EdgeStore::reach(uint32_t origin, EdgeDirection direction, size_t max_depth,
                                    const TypeFilter& filter) const {
  NodeSet visited(nodes_.size());
  Reached found{std::unique_ptr<uint32_t[]>(new uint32_t[nodes_.size() + 1]), 1};
  uint32_t* const nodes = found.nodes.get();
  nodes[0] = origin;
  visited.insert(origin);
  size_t level_begin = 0;
  for (size_t depth = 0; depth < max_depth && level_begin < found.count; ++depth) {
    const size_t level_end = found.count;
    size_t count = found.count;
    for (size_t i = level_begin; i < level_end; ++i) {
      for_each_neighbor(nodes[i], direction, filter, [&](uint32_t peer) {
        nodes[count] = peer;
        count += visited.insert(peer);
      });
    }
    found.count = count;
    level_begin = level_end;
  }
  return found;
}

std::vector<uint32_t> EdgeStore::traverse_nodes(std::string_view start, EdgeDirection direction,
                                                size_t max_depth,
                                                std::optional<std::string_view> type) const {
  const auto origin = find_node(start);
  if (max_depth == 0 || !origin) return {};
  const Reached found = reach(*origin, direction, max_depth, filter_of(type));
  return std::vector<uint32_t>(found.nodes.get() + 1, found.nodes.get() + found.count);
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

size_t EdgeStore::expansion_work(std::span<const uint32_t> frontier, EdgeDirection direction,
                                 size_t limit) const {
  size_t work = 0;
  for (uint32_t node : frontier) {
    if (direction != EdgeDirection::Incoming) work += nodes_[node].out.size();
    if (direction != EdgeDirection::Outgoing) work += nodes_[node].in.size();
    if (work > limit) break;
  }
  return work;
}

// No path of up to forward depth + backward depth hops exists before each round, so the round
// that meets finds the shortest paths, and each node it meets at lies on one of them: at the
// forward side's newest level and the backward side's. Of those nodes the plain search from
// `from` discovers first the one of the smallest discovery number. When the forward side meets,
// that is the first meeting of the round, since it discovers the level in that very order; when
// the backward side meets, the whole round is needed to see them all.
EdgeStore::PathSearch EdgeStore::search_between(uint32_t from, uint32_t to,
                                                EdgeDirection direction, size_t max_depth,
                                                const TypeFilter& filter, bool best_meet) const {
  const size_t count = nodes_.size();
  PathSearch search{0, 0, 0, NodeSet(count), NodeSet(count),
                    std::unique_ptr<PathSearch::Found[]>(new PathSearch::Found[count])};
  PathSearch::Found* const found = search.found.get();
  const EdgeDirection reverse = direction == EdgeDirection::Outgoing   ? EdgeDirection::Incoming
                                : direction == EdgeDirection::Incoming ? EdgeDirection::Outgoing
                                                                       : EdgeDirection::Both;
  std::vector<uint32_t> forward{from};
  std::vector<uint32_t> backward{to};
  size_t forward_depth = 0;
  uint32_t discovered = 0;
  search.forward.insert(from);
  found[from].discovery = discovered++;
  search.backward.insert(to);
  found[to].backward_level = 0;
  bool met = false;
  std::vector<uint32_t> next;
  while (!met && !forward.empty() && !backward.empty() &&
         forward_depth + search.backward_depth < max_depth) {
    // A forward round ends at its first meeting and usually scans a fraction of its lists; a
    // backward round of a path query always scans them all. So such a round goes backward only
    // when it is far smaller (by a factor that measured best on power-law graphs).
    const size_t backward_work = expansion_work(backward, reverse, SIZE_MAX) * (best_meet ? 16 : 1);
    next.clear();
    if (expansion_work(forward, direction, backward_work) > backward_work) {
      const auto level = static_cast<uint32_t>(++search.backward_depth);
      for (uint32_t node : backward) {
        for_each_neighbor(node, reverse, filter, [&](uint32_t peer) {
          if (!search.backward.insert(peer)) return;
          found[peer].backward_level = level;
          next.push_back(peer);
          if (search.forward.contains(peer) &&
              (!met || found[peer].discovery < found[search.meet].discovery)) {
            met = true;
            search.meet = peer;
          }
        });
        if (met && !best_meet) break;
      }
      std::swap(backward, next);
    } else {
      ++forward_depth;
      for (uint32_t node : forward) {
        met = find_neighbor(node, direction, filter, [&](uint32_t peer) {
          if (!search.forward.insert(peer)) return false;
          found[peer].parent = node;
          found[peer].discovery = discovered++;
          next.push_back(peer);
          if (!search.backward.contains(peer)) return false;
          search.meet = peer;
          return true;
        }).has_value();
        if (met) break;
      }
      std::swap(forward, next);
    }
  }
  if (met) search.hops = forward_depth + search.backward_depth;
  return search;
}

bool EdgeStore::has_path(std::string_view from, std::string_view to, EdgeDirection direction,
                         size_t max_depth, std::optional<std::string_view> type) const {
  if (from == to) return true;
  const auto origin = find_node(from);
  const auto target = find_node(to);
  if (max_depth == 0 || !origin || !target) return false;
  return search_between(*origin, *target, direction, max_depth, filter_of(type), false).hops > 0;
}

// The plain breadth-first search from `from` returns the path of its first parents to `to`. Up
// to the meeting node that is the forward side's chain of parents. Beyond it, the plain search
// gives each node the earliest-queued node of the level before that lists it, and queues a level
// in the order of its nodes' parents, then of their positions in the parent's list; so the rest
// of its path is, among the shortest ways on, the one of the smallest list positions: from each
// node, the first neighbour one hop nearer to `to`.
std::optional<std::vector<std::string>> EdgeStore::shortest_path(
    std::string_view from, std::string_view to, EdgeDirection direction, size_t max_depth,
    std::optional<std::string_view> type) const {
  if (from == to) return std::vector<std::string>{std::string(from)};
  const auto origin = find_node(from);
  const auto target = find_node(to);
  if (max_depth == 0 || !origin || !target) return std::nullopt;
  const TypeFilter filter = filter_of(type);
  const PathSearch search = search_between(*origin, *target, direction, max_depth, filter, true);
  if (search.hops == 0) return std::nullopt;
  std::vector<uint32_t> nodes{search.meet};
  while (nodes.back() != *origin) nodes.push_back(search.found[nodes.back()].parent);
  std::ranges::reverse(nodes);
  // The last hop needs no look: `to` is the only node at no distance from itself.
  for (size_t left = search.backward_depth; left-- > 1;) {
    nodes.push_back(*find_neighbor(nodes.back(), direction, filter, [&](uint32_t peer) {
      return search.backward.contains(peer) && search.found[peer].backward_level == left;
    }));
  }
  if (search.backward_depth > 0) nodes.push_back(*target);
  std::vector<std::string> path;
  path.reserve(nodes.size());
  for (uint32_t node : nodes) path.push_back(node_names_[node]);
  return path;
}

NumberedSubgraph EdgeStore::numbered_subgraph(std::string_view center, size_t max_depth,
                                              EdgeDirection direction,
                                              std::optional<std::string_view> type) const {
  NumberedSubgraph result;
  const auto origin = find_node(center);
  if (!origin) return result;
  const TypeFilter filter = filter_of(type);
  const Reached found = reach(*origin, direction, max_depth, filter);
  // A node's position is read only once it is known to be a member, so the positions of the
  // other nodes need no initialising.
  NodeSet member(nodes_.size());
  const std::unique_ptr<uint32_t[]> position(new uint32_t[nodes_.size()]);
  result.nodes.reserve(found.count);
  for (const uint32_t node : std::span(found.nodes.get(), found.count)) {
    member.insert(node);
    position[node] = static_cast<uint32_t>(result.nodes.size());
    result.nodes.push_back(node);
  }
  // Every matching edge between members is in the outgoing list of its source, a member too, so
  // scanning the outgoing lists finds each exactly once, also those against the direction.
  for (uint32_t from = 0; from < result.nodes.size(); ++from) {
    for (const Link& link : nodes_[result.nodes[from]].out) {
      if (member.contains(link.peer) && filter.matches(link)) {
        result.edges.push_back(
            NumberedEdge{from, position[link.peer], link.type, values_[link.value].weight,
                         values_[link.value].metadata});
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
