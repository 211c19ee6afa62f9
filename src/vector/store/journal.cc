/*
 * Builds log entries for each kind of write into a LogBatch, commits a batch with a single sync,
 * and replays logged entries onto a LogReplayTarget. Every builder returns an empty batch when
 * there is no log, and commit then does nothing, so callers need no separate path for an in-memory
 * store. A batch keeps the first entry that failed to build, and commit checks it before appending
 * anything. Replay dispatches on entry type, parsing record entries here and passing component
 * entries on unparsed.
 */
#include "vector/store/journal.h"

#include <algorithm>

#include "common/json_text.h"

namespace vesk {

namespace {

bool is_all_zero(std::span<const float> vector) {
  return std::ranges::all_of(vector, [](float x) { return x == 0.0f; });
}

}  // namespace

bool replayed_sparse_only(std::optional<bool> flag, std::span<const float> dense_vector) {
  // Example: an entry without the flag beside the vector {0,0} reads as sparse-only, and beside
  // {0,1} it does not. A flag that is present wins either way.
  return flag.value_or(is_all_zero(dense_vector));
}

void LogBatch::add(Result<WalEntry> entry) {
  if (!entry) {
    // Only the first failure is kept: status_ is overwritten only while it still holds success.
    if (status_) status_ = std::unexpected(entry.error());
    return;
  }
  entries_.push_back(std::move(*entry));
}

void LogBatch::append(LogBatch later) {
  // The later batch's entries are appended even if it failed, and its status then makes the
  // combined commit fail.
  if (status_ && !later.status_) status_ = later.status_;
  entries_.insert(entries_.end(), std::make_move_iterator(later.entries_.begin()),
                  std::make_move_iterator(later.entries_.end()));
}

LogBatch Journal::record_write(std::string_view id, std::span<const float> vector,
                               const std::optional<JsonValue>& metadata,
                               std::span<const TokenSpan> tokens,
                               std::optional<size_t> token_dim) const {
  LogBatch batch;
  if (!wal_) return batch;
  // Absent metadata is an empty text; a stored null is the text "null".
  const std::string metadata_json = metadata ? to_json_text(*metadata) : "";
  if (!token_dim) {
    batch.add(WalEntry::insert_node(id, vector, metadata_json));
    return batch;
  }
  std::vector<float> flat;
  // Tokens are laid end to end; for example, 3 tokens of dimension 4 give 12 floats.
  flat.reserve(tokens.size() * *token_dim);
  for (TokenSpan token : tokens) flat.insert(flat.end(), token.begin(), token.end());
  // token_dim is narrowed to 32 bits for the entry.
  batch.add(WalEntry::insert_multi_vector(id, metadata_json, static_cast<uint32_t>(*token_dim),
                                          flat));
  return batch;
}

LogBatch Journal::sparse_write(std::string_view id, const SparseVector& v,
                               std::span<const float> dense_vector, bool sparse_only) const {
  LogBatch batch;
  if (!wal_) return batch;
  std::optional<bool> flag;
  // A non-zero dense vector leaves the flag empty, which replayed_sparse_only then reads as not
  // sparse-only.
  if (is_all_zero(dense_vector)) flag = sparse_only;
  batch.add(WalEntry::sparse_vector(id, v.indices(), v.values(), flag));
  return batch;
}

LogBatch Journal::edge_adds(std::span<const Edge> edges) const {
  LogBatch batch;
  if (!wal_) return batch;
  for (const Edge& edge : edges) {
    std::optional<std::string> metadata;
    if (edge.metadata) metadata = to_json_text(*edge.metadata);
    batch.add(WalEntry::insert_edge(edge.from_id, edge.to_id, edge.edge_type, edge.weight,
                                    metadata));
  }
  return batch;
}

LogBatch Journal::edge_removals(std::span<const EdgeKey> edges) const {
  LogBatch batch;
  if (!wal_) return batch;
  for (const EdgeKey& edge : edges) {
    batch.add(WalEntry::delete_edge(edge.from_id, edge.to_id, edge.edge_type));
  }
  return batch;
}

LogBatch Journal::record_deletes(std::span<const std::string_view> ids) const {
  LogBatch batch;
  if (!wal_) return batch;
  for (std::string_view id : ids) batch.add(WalEntry::delete_node(id));
  return batch;
}

Result<void> Journal::commit(const LogBatch& batch) const {
  if (!wal_) return {};
  if (auto built = batch.status(); !built) return built;
  if (batch.entries().empty()) return {};
  for (const WalEntry& entry : batch.entries()) {
    // A failed append returns at once, without the sync.
    if (auto appended = wal_->append(entry); !appended) return appended;
  }
  // One sync follows all the entries, so a write that logs several entries costs a single sync.
  return wal_->sync();
}

namespace {

template <typename Data>
Result<void> apply(Result<Data> parsed, auto&& apply_parsed) {
  // A parse failure becomes the replay's failure without calling the target.
  if (!parsed) return std::unexpected(parsed.error());
  return apply_parsed(std::move(*parsed));
}

}  // namespace

Result<void> replay(std::span<const WalEntry> entries, LogReplayTarget& target) {
  for (const WalEntry& entry : entries) {
    // Default-constructed as success, so a checkpoint entry, which applies nothing, lets replay
    // continue.
    Result<void> applied;
    switch (entry.header.type()) {
      case WalEntryType::InsertNode:
        applied = apply(parse_wal_insert(entry.data),
                        [&](WalInsertData insert) { return target.insert_record(std::move(insert)); });
        break;
      case WalEntryType::DeleteNode:
        applied = apply(parse_wal_delete(entry.data),
                        [&](WalDeleteData removal) { return target.delete_record(removal.id); });
        break;
      case WalEntryType::InsertMultiVector:
        applied = apply(parse_wal_multi_vector(entry.data), [&](WalMultiVectorData document) {
          return target.insert_document(std::move(document));
        });
        break;
      case WalEntryType::SparseVector:
      case WalEntryType::InsertEdge:
      case WalEntryType::DeleteEdge:
        applied = target.component_entry(entry);
        break;
      case WalEntryType::Checkpoint:
        break;
    }
    if (!applied) return applied;
  }
  return {};
}

}  // namespace vesk
