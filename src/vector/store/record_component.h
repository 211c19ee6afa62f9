// RecordComponent: a part of the store that travels with its records (sparse vectors, the text
// index, edges, multi-vector tokens) and follows them through every change.
//
// The store calls each hook on every component, in one loop, at the matching point:
// - on_replace: a live record moved to a new slot (its old slot is tombstoned);
// - on_delete: a live record was deleted; what the component drops with it is logged through
//   `journal` into `log` (replay passes a journal that logs nothing: those drops were logged as
//   entries of their own, before the record's deletion, and are replayed as such);
// - on_compact: the slots were renumbered, new_slot_of[old] (UINT32_MAX: dropped);
// - on_merge: a record of another store, at `source_slot` there, was copied to `slot`; `source`
//   is the same component (same class) of that store;
// - save / saved: the full checkpoint stores the component's payloads, and tells it once the
//   database file holding them is in place; flushed: a flush finished (with or without storage);
// - before_log_truncation: a checkpoint (full or light) is about to truncate the log: what the
//   component keeps outside the store's files must be made durable now, or fail the checkpoint;
// - load: opening restores the component from the payloads of the database file;
// - replay: a logged entry, in log order; components ignore the kinds that are not theirs;
// - needs_full_checkpoint: the component holds state that only the database file can keep, so
//   that truncating the log after a light checkpoint would lose it;
// - changed_since_save: the component changed since the database file last recorded it in a way
//   that no changed record shows; a flush writes only when something changed, so such a change
//   must say so here.
// Every hook does nothing by default.
//
// A new part that travels with the records is one such class, a member of the store listed in
// its components(); when it stores bytes, a payload kind with its row in kPayloadPlaces
// (format/stored_payloads.h); when it logs writes, its entry kinds routed to component_entry by
// the journal's replay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/str_cat.h"
#include "format/stored_payloads.h"
#include "format/wal_entry.h"
#include "vector/store/journal.h"
#include "vector/store/record_store.h"

namespace vesk {

class RecordComponent {
 public:
  virtual ~RecordComponent() = default;

  virtual void on_replace(uint32_t /*old_slot*/, uint32_t /*new_slot*/) {}
  virtual void on_delete(uint32_t /*slot*/, std::string_view /*id*/, const Journal& /*journal*/,
                         LogBatch& /*log*/) {}
  virtual void on_compact(std::span<const uint32_t> /*new_slot_of*/,
                          const RecordStore& /*records*/) {}
  virtual void on_merge(const RecordComponent& /*source*/, uint32_t /*source_slot*/,
                        uint32_t /*slot*/) {}
  virtual Result<void> save(StoredPayloads& /*out*/) const { return {}; }
  virtual void saved() {}
  virtual Result<void> flushed() { return {}; }
  virtual Result<void> before_log_truncation() { return {}; }
  virtual Result<void> load(const StoredPayloads& /*stored*/) { return {}; }
  virtual Result<void> replay(const WalEntry& /*entry*/, const RecordStore& /*records*/) {
    return {};
  }
  virtual bool needs_full_checkpoint() const { return false; }
  virtual bool changed_since_save() const { return false; }

 protected:
  RecordComponent() = default;
  RecordComponent(const RecordComponent&) = default;
  RecordComponent(RecordComponent&&) noexcept = default;
  RecordComponent& operator=(const RecordComponent&) = default;
  RecordComponent& operator=(RecordComponent&&) noexcept = default;
};

// Restores `part` from its payload of kind `kind` when the database file has one; stored bytes
// that do not decode fail, naming the part.
template <typename Part>
Result<void> load_payload(const StoredPayloads& stored, Payload kind, std::string_view name,
                          std::optional<Part>& part) {
  const std::optional<Bytes>& bytes = stored.get(kind);
  if (!bytes) return {};
  auto loaded = Part::from_bytes(*bytes);
  if (!loaded) {
    return Fail(ErrorCode::Corruption,
                str_cat("Failed to deserialize ", name, ": ", loaded.error().message()));
  }
  part = std::move(*loaded);
  return {};
}

}  // namespace vesk
