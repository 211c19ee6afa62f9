// TokenComponent: the token vectors of a multi-vector store's documents, entry i belonging to
// record slot i.
//
// Present exactly for multi-vector stores. The tokens are kept only in the database file (never
// in the records snapshot), so the light checkpoint always becomes the full one. Compaction
// renumbers the entries with the slots. What does not fit the common hooks stays with the store:
// a document's tokens are added with its record (the record's vector is their encoding), logged
// in the record's own entry, and restored at open together with the encoder, whose configuration
// decides how they are read.
#pragma once

#include <optional>

#include "vector/muvera/multi_vec_storage.h"
#include "vector/store/record_component.h"

namespace vesk {

class TokenComponent final : public RecordComponent {
 public:
  std::optional<MultiVecStorage> storage;

  void on_compact(std::span<const uint32_t> new_slot_of, const RecordStore&) override {
    if (storage) storage->compact(new_slot_of);
  }
  Result<void> save(StoredPayloads& out) const override {
    if (!storage) return {};
    out.put(Payload::MultiVectorTokens, storage->vectors_to_bytes());
    out.put(Payload::MultiVectorOffsets, storage->offsets_to_bytes());
    return {};
  }
  bool needs_full_checkpoint() const override { return storage.has_value(); }
};

}  // namespace vesk
