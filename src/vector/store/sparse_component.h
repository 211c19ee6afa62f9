// SparseComponent: the sparse vectors of the records, in the sparse index at each record's slot.
//
// Absent until sparse vectors are enabled. The index follows its records through replacement,
// deletion and compaction, is saved whole by the full checkpoint, and each sparse write is logged
// right after its record's entry; once the index exists the light checkpoint becomes the full one.
// Its contents change only with records; whether it exists is a change of its own until the
// database file holds it.
#pragma once

#include <optional>

#include "vector/sparse/sparse_index.h"
#include "vector/store/record_component.h"

namespace vesk {

class SparseComponent final : public RecordComponent {
 public:
  std::optional<SparseIndex> index;
  // Whether the database file in place holds the index.
  bool stored = false;

  SparseIndex& enable() {
    if (!index) index.emplace();
    return *index;
  }

  void on_replace(uint32_t old_slot, uint32_t new_slot) override;
  void on_delete(uint32_t slot, std::string_view id, const Journal& journal,
                 LogBatch& log) override;
  void on_compact(std::span<const uint32_t> new_slot_of, const RecordStore& records) override;
  void on_merge(const RecordComponent& source, uint32_t source_slot, uint32_t slot) override;
  Result<void> save(StoredPayloads& out) const override;
  void saved() override { stored = index.has_value(); }
  Result<void> load(const StoredPayloads& payloads) override;
  // A logged sparse vector goes back at its record's current slot (a later entry of the record
  // moved or deleted it otherwise).
  Result<void> replay(const WalEntry& entry, const RecordStore& records) override;
  bool needs_full_checkpoint() const override { return index.has_value(); }
  bool changed_since_save() const override { return index.has_value() != stored; }
};

}  // namespace vesk
