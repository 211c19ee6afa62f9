// EdgeComponent: the typed, weighted edges between record identifiers.
//
// The edge store is created by the first edge write (or by enabling edges, or by an open that
// finds stored or logged edges) and never removed. Deleting a record removes its edges, each
// removal logged before the record's deletion. Until the next full checkpoint the log is the
// only durable copy of edge writes, so while any are pending (`changed`) the light checkpoint
// becomes the full one. Compaction drops the edges of identifiers that are not records.
#pragma once

#include <optional>

#include "vector/graph/edge_store.h"
#include "vector/store/record_component.h"

namespace vesk {

class EdgeComponent final : public RecordComponent {
 public:
  std::optional<EdgeStore> store;
  // Whether the edges changed since the database file last recorded them.
  bool changed = false;

  // An edge store created here, even an empty one, is a change the database file must record.
  EdgeStore& enable() {
    if (!store) {
      store.emplace();
      changed = true;
    }
    return *store;
  }

  void on_delete(uint32_t slot, std::string_view id, const Journal& journal,
                 LogBatch& log) override;
  void on_compact(std::span<const uint32_t> new_slot_of, const RecordStore& records) override;
  // Removes every edge with an endpoint that is not a live record.
  void drop_orphans(const RecordStore& records);
  Result<void> save(StoredPayloads& out) const override;
  void saved() override { changed = false; }
  Result<void> load(const StoredPayloads& stored) override;
  // In log order, so that an edge added and removed again since the stored edges stays removed.
  Result<void> replay(const WalEntry& entry, const RecordStore& records) override;
  bool needs_full_checkpoint() const override { return changed; }
  bool changed_since_save() const override { return changed; }
};

}  // namespace vesk
