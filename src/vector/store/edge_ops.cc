// The edge operations of VectorStore: lazy creation of the edge store, logged edge writes and
// traversal. How edges follow their records, are stored and come back at open is
// edge_component.h.
#include <unordered_set>

#include "vector/store/vector_store.h"

namespace vesk {

void VectorStore::enable_edges() { edges_.enable(); }

const EdgeStore& VectorStore::edges() const {
  // Without edges, callers get one shared empty store, so reads need no check of whether edges
  // exist.
  static const EdgeStore kEmpty;
  return edges_.store ? *edges_.store : kEmpty;
}

Result<void> VectorStore::add_edge(std::string from, std::string to, std::string edge_type,
                                   float weight, std::optional<JsonValue> metadata) {
  // The store is created, and marked changed, before the log commit, so it exists even if that
  // commit fails.
  enable_edges();
  Edge edge{std::move(from), std::move(to), std::move(edge_type), weight, std::move(metadata)};
  const Journal journal = this->journal();
  // The log is committed before memory changes: a failed commit returns its error with the
  // in-memory edges as they were.
  if (auto logged = journal.commit(journal.edge_adds(std::span(&edge, 1))); !logged) return logged;
  edges_.store->add_edge(std::move(edge));
  edges_.changed = true;
  return {};
}

Result<size_t> VectorStore::add_edges(std::vector<Edge> edges) {
  if (edges.empty()) return size_t{0};
  enable_edges();
  const Journal journal = this->journal();
  if (auto logged = journal.commit(journal.edge_adds(edges)); !logged) {
    return std::unexpected(logged.error());
  }
  edges_.changed = true;
  // The batch is logged whole before any edge is added, and the count returned is whatever the
  // store's `add_edges` reports.
  return edges_.store->add_edges(std::move(edges));
}

Result<bool> VectorStore::remove_edge(std::string_view from, std::string_view to,
                                      std::string_view edge_type) {
  // Memory is tried first, so an absent edge, or an absent store, returns false and writes nothing
  // to the log.
  if (!edges_.store || !edges_.store->remove_edge(from, to, edge_type)) return false;
  edges_.changed = true;
  const Journal journal = this->journal();
  const EdgeKey key{std::string(from), std::string(to), std::string(edge_type)};
  if (auto logged = journal.commit(journal.edge_removals(std::span(&key, 1))); !logged) {
    return std::unexpected(logged.error());
  }
  return true;
}

std::vector<std::string> VectorStore::expand(std::span<const std::string> ids,
                                             EdgeDirection direction,
                                             std::optional<std::string_view> edge_type) const {
  // The set starts with the given ids, so each appears in the result along with its one-hop peers,
  // and duplicates collapse. For ids {a} and an edge a→b, the result is {a, b}. The order of the
  // result follows the set, not the input.
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> found(ids.begin(),
                                                                                 ids.end());
  if (edges_.store) {
    for (const std::string& id : ids) {
      for (std::string& peer : edges_.store->traverse(id, direction, 1, edge_type)) {
        found.insert(std::move(peer));
      }
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace vesk
