// SparseComponent: the sparse vectors of the records, in the sparse index at each record's slot.
//
// Absent until sparse vectors are enabled. The index follows its records through replacement,
// deletion and compaction, is saved whole by the full checkpoint, and each sparse write is logged
// right after its record's entry; once the index exists the light checkpoint becomes the full one.
// Its contents change only with records; whether it exists is a change of its own until the
// database file holds it.
//
// It also knows which records are sparse-only: written by set_sparse alone and never given a
// dense vector since. Such a record holds an all-zero placeholder vector that no dense search
// may return, so it stays out of the vector index. The knowledge is kept by slot, never guessed
// from the vector: a record written with an explicit zero vector is an ordinary dense record.
// A record that moves to a new slot was written anew with a dense vector, so it loses the mark
// (replay alike: a sparse entry right after the record's entry says when it stays sparse-only).
// The marks follow deletion, compaction and merging, and are stored by the full checkpoint only
// when there are any, so that files without sparse-only records keep their bytes.
#pragma once

#include <optional>

#include <roaring/roaring.hh>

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

  bool is_sparse_only(uint32_t slot) const { return sparse_only_.contains(slot); }
  bool has_sparse_only() const { return !sparse_only_.isEmpty(); }
  // `slot` holds a record written by its sparse vector alone (true), or one with a dense vector
  // of its own (false).
  void set_sparse_only(uint32_t slot, bool sparse_only);
  // Removes the sparse-only slots from `slots`.
  void exclude_sparse_only(Roaring& slots) const {
    if (has_sparse_only()) slots -= sparse_only_;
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

 private:
  Roaring sparse_only_;
};

}  // namespace vesk
