// The edge operations of VectorStore: lazy creation of the edge store, logging of edge writes,
// and loading the edges at open.
#include <unordered_set>

#include "common/json_text.h"
#include "common/str_cat.h"
#include "vector/store/vector_store.h"

namespace vesk {

namespace {

Result<WalEntry> insert_entry(const Edge& edge) {
  std::optional<std::string> metadata;
  if (edge.metadata) metadata = to_json_text(*edge.metadata);
  return WalEntry::insert_edge(edge.from_id, edge.to_id, edge.edge_type, edge.weight, metadata);
}

}  // namespace

void VectorStore::enable_edges() {
  if (!edge_store_) edge_store_.emplace();
}

const EdgeStore& VectorStore::edges() const {
  static const EdgeStore kEmpty;
  return edge_store_ ? *edge_store_ : kEmpty;
}

Result<void> VectorStore::add_edge(std::string from, std::string to, std::string edge_type,
                                   float weight, std::optional<JsonValue> metadata) {
  enable_edges();
  Edge edge{std::move(from), std::move(to), std::move(edge_type), weight, std::move(metadata)};
  if (storage_) {
    auto entry = insert_entry(edge);
    if (!entry) return std::unexpected(entry.error());
    if (auto logged = append_to_log(std::span(&*entry, 1)); !logged) return logged;
  }
  edge_store_->add_edge(std::move(edge));
  edges_changed_ = true;
  return {};
}

Result<size_t> VectorStore::add_edges(std::vector<Edge> edges) {
  if (edges.empty()) return size_t{0};
  enable_edges();
  if (storage_) {
    std::vector<WalEntry> entries;
    entries.reserve(edges.size());
    for (const Edge& edge : edges) {
      auto entry = insert_entry(edge);
      if (!entry) return std::unexpected(entry.error());
      entries.push_back(std::move(*entry));
    }
    if (auto logged = append_to_log(entries); !logged) return std::unexpected(logged.error());
  }
  edges_changed_ = true;
  return edge_store_->add_edges(std::move(edges));
}

Result<bool> VectorStore::remove_edge(std::string_view from, std::string_view to,
                                      std::string_view edge_type) {
  if (!edge_store_ || !edge_store_->remove_edge(from, to, edge_type)) return false;
  edges_changed_ = true;
  if (storage_) {
    auto entry = WalEntry::delete_edge(from, to, edge_type);
    if (!entry) return std::unexpected(entry.error());
    if (auto logged = append_to_log(std::span(&*entry, 1)); !logged) {
      return std::unexpected(logged.error());
    }
  }
  return true;
}

std::vector<std::string> VectorStore::expand(std::span<const std::string> ids,
                                             EdgeDirection direction,
                                             std::optional<std::string_view> edge_type) const {
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> found(ids.begin(),
                                                                                 ids.end());
  if (edge_store_) {
    for (const std::string& id : ids) {
      for (std::string& peer : edge_store_->traverse(id, direction, 1, edge_type)) {
        found.insert(std::move(peer));
      }
    }
  }
  return {found.begin(), found.end()};
}

std::vector<EdgeKey> VectorStore::remove_edges_of(std::span<const std::string_view> ids) {
  std::vector<EdgeKey> removed;
  if (!edge_store_) return removed;
  for (std::string_view id : ids) {
    std::vector<EdgeKey> keys = edge_store_->edges_involving(id);
    if (keys.empty()) continue;
    edge_store_->remove_all_for(id);
    removed.insert(removed.end(), std::make_move_iterator(keys.begin()),
                   std::make_move_iterator(keys.end()));
    edges_changed_ = true;
  }
  return removed;
}

Result<void> VectorStore::load_edges(const std::optional<Bytes>& stored,
                                     std::span<const WalEntry> logged) {
  if (stored) {
    auto loaded = EdgeStore::from_bytes(*stored);
    if (!loaded) return Fail(str_cat("Failed to deserialize EdgeStore: ", loaded.error().message()));
    edge_store_ = std::move(*loaded);
  }
  // In log order, so that an edge added and removed again since the blob stays removed.
  for (const WalEntry& entry : logged) {
    if (entry.header.type() == WalEntryType::InsertEdge) {
      auto insert = parse_wal_insert_edge(entry.data);
      if (!insert) return std::unexpected(insert.error());
      enable_edges();
      edge_store_->add_edge(Edge{std::move(insert->from), std::move(insert->to),
                                 std::move(insert->edge_type), insert->weight,
                                 edge_metadata_from_text(insert->metadata_json)});
      edges_changed_ = true;
    } else if (entry.header.type() == WalEntryType::DeleteEdge) {
      auto removal = parse_wal_delete_edge(entry.data);
      if (!removal) return std::unexpected(removal.error());
      if (edge_store_) edge_store_->remove_edge(removal->from, removal->to, removal->edge_type);
      edges_changed_ = true;
    }
  }
  return {};
}

}  // namespace vesk
