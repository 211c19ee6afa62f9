/*
 * Keeps the edge store in step with the records and the database file. A record's deletion removes
 * every edge that names it and appends their removals to the caller's log batch. Compaction drops
 * edges whose endpoints are no longer records. `save` and `load` move the store to and from the
 * Edges payload, and `replay` reapplies logged edge inserts and deletes. The mutating paths here
 * set `changed`, which `saved` clears.
 */
#include "vector/store/edge_component.h"

#include <utility>
#include <vector>

namespace vesk {

void EdgeComponent::on_delete(uint32_t, std::string_view id, const Journal& journal,
                              LogBatch& log) {
  if (!store) return;
  // The keys are gathered before the store forgets them so the log can name each removed edge;
  // with no edges, neither the store, the log nor `changed` is touched.
  std::vector<EdgeKey> keys = store->edges_involving(id);
  if (keys.empty()) return;
  store->remove_all_for(id);
  log.append(journal.edge_removals(keys));
  changed = true;
}

void EdgeComponent::on_compact(std::span<const uint32_t>, const RecordStore& records) {
  drop_orphans(records);
}

void EdgeComponent::drop_orphans(const RecordStore& records) {
  if (!store) return;
  const size_t before = store->edge_count();
  // An endpoint survives only while `records` maps it to a slot; comparing the counts means a pass
  // that removes nothing leaves `changed` as it was.
  store->gc_orphaned([&](std::string_view id) { return records.get_slot(id).has_value(); });
  if (store->edge_count() != before) changed = true;
}

Result<void> EdgeComponent::save(StoredPayloads& out) const {
  if (!store) return {};
  auto bytes = store->to_bytes();
  // A serialisation failure returns its error before anything is put into `out`.
  if (!bytes) return std::unexpected(bytes.error());
  out.put(Payload::Edges, std::move(*bytes));
  return {};
}

Result<void> EdgeComponent::load(const StoredPayloads& stored) {
  return load_payload(stored, Payload::Edges, "EdgeStore", store);
}

Result<void> EdgeComponent::replay(const WalEntry& entry, const RecordStore&) {
  if (entry.header.type() == WalEntryType::InsertEdge) {
    auto insert = parse_wal_insert_edge(entry.data);
    if (!insert) return std::unexpected(insert.error());
    // `enable()` creates the store when a logged insert comes before any stored edges, so replay
    // alone can bring edges into being.
    enable().add_edge(Edge{std::move(insert->from), std::move(insert->to),
                           std::move(insert->edge_type), insert->weight,
                           edge_metadata_from_text(insert->metadata_json)});
    changed = true;
  } else if (entry.header.type() == WalEntryType::DeleteEdge) {
    auto removal = parse_wal_delete_edge(entry.data);
    if (!removal) return std::unexpected(removal.error());
    // A logged delete with no edge store has nothing to remove in memory.
    if (store) store->remove_edge(removal->from, removal->to, removal->edge_type);
    changed = true;
  }
  return {};
}

}  // namespace vesk
