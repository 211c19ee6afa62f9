// The write-ahead log side of VectorStore's writes: single inserts, updates and deletes of a
// persistent store are appended to the log and synced before they are acknowledged. Batch
// inserts are not logged; they become durable with the next checkpoint.
#include "common/json_text.h"
#include "vector/store/vector_store.h"

namespace vesk {

Result<std::vector<WalEntry>> VectorStore::insert_log_entries(
    std::string_view id, std::span<const float> vector,
    const std::optional<JsonValue>& metadata, std::span<const TokenSpan> tokens) const {
  std::vector<WalEntry> entries;
  if (!storage_) return entries;
  // Absent metadata is an empty text; a stored null is the text "null".
  const std::string metadata_json = metadata ? to_json_text(*metadata) : "";
  Result<WalEntry> entry;
  if (muvera_encoder_) {
    const size_t dim = muvera_encoder_->token_dimension();
    std::vector<float> flat;
    flat.reserve(tokens.size() * dim);
    for (TokenSpan token : tokens) flat.insert(flat.end(), token.begin(), token.end());
    entry = WalEntry::insert_multi_vector(id, metadata_json, static_cast<uint32_t>(dim), flat);
  } else {
    entry = WalEntry::insert_node(id, vector, metadata_json);
  }
  if (!entry) return std::unexpected(entry.error());
  entries.push_back(std::move(*entry));
  return entries;
}

Result<void> VectorStore::append_to_log(std::span<const WalEntry> entries) {
  if (!storage_ || entries.empty()) return {};
  for (const WalEntry& entry : entries) {
    if (auto appended = storage_->wal().append(entry); !appended) return appended;
  }
  return storage_->wal().sync();
}

Result<void> VectorStore::log_deletes(std::span<const EdgeKey> edges,
                                      std::span<const std::string_view> ids) {
  if (!storage_) return {};
  std::vector<WalEntry> entries;
  entries.reserve(edges.size() + ids.size());
  auto add = [&](Result<WalEntry> entry) -> Result<void> {
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
    return {};
  };
  for (const EdgeKey& edge : edges) {
    if (auto added = add(WalEntry::delete_edge(edge.from_id, edge.to_id, edge.edge_type)); !added) {
      return added;
    }
  }
  for (std::string_view id : ids) {
    if (auto added = add(WalEntry::delete_node(id)); !added) return added;
  }
  return append_to_log(entries);
}

}  // namespace vesk
