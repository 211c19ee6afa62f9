// The write-ahead log side of VectorStore's writes: single inserts, updates and deletes of a
// persistent store are appended to the log and synced before they are acknowledged. Batch
// inserts are not logged; they become durable with the next checkpoint.
#include "common/json_text.h"
#include "vector/store/vector_store.h"

namespace vesk {

Result<void> VectorStore::persist(const std::string& path) {
  if (storage_) return Fail("Store already has persistence enabled");
  auto file = path_exists(compute_vesk_path(path))
                  ? VeskFile::open(path)
                  : VeskFile::create(path, records_.dimensions());
  if (!file) return std::unexpected(file.error());
  VeskHeader& header = file->header();
  header.hnsw_m = static_cast<uint32_t>(hnsw_m_);
  header.hnsw_ef_construction = static_cast<uint32_t>(hnsw_ef_construction_);
  header.hnsw_ef_search = static_cast<uint32_t>(hnsw_ef_search_);
  header.metric = distance_metric_;
  storage_.emplace(std::move(*file));
  storage_path_ = path;
  return {};
}

Result<std::vector<WalEntry>> VectorStore::insert_log_entries(
    std::string_view id, std::span<const float> vector,
    const std::optional<JsonValue>& metadata) const {
  std::vector<WalEntry> entries;
  if (!storage_) return entries;
  // Absent metadata is an empty text; a stored null is the text "null".
  auto entry = WalEntry::insert_node(id, vector, metadata ? to_json_text(*metadata) : "");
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

Result<void> VectorStore::log_deletes(std::span<const std::string_view> ids) {
  if (!storage_) return {};
  std::vector<WalEntry> entries;
  entries.reserve(ids.size());
  for (std::string_view id : ids) {
    auto entry = WalEntry::delete_node(id);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return append_to_log(entries);
}

}  // namespace vesk
