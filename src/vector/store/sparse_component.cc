/*
 * Moves each record's sparse vector and sparse-only mark along with its slot through replacement,
 * deletion, compaction and merging. save writes these to payloads, load reads them back, and
 * replay reinserts a logged vector at the identifier's current slot. enable() creates the index on
 * the first sparse write. From then on needs_full_checkpoint is true, and changed_since_save stays
 * true until saved() or load sets stored.
 */
#include "vector/store/sparse_component.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/str_cat.h"
#include "storage/portable_bitmap.h"

namespace vesk {

void SparseComponent::set_sparse_only(uint32_t slot, bool sparse_only) {
  if (sparse_only) {
    sparse_only_.add(slot);
  } else {
    sparse_only_.remove(slot);
  }
}

void SparseComponent::on_replace(uint32_t old_slot, uint32_t new_slot) {
  if (index) index->remap_slot(old_slot, new_slot);
  // The new slot carries a dense write, so no mark travels with it.
  sparse_only_.remove(old_slot);
}

void SparseComponent::on_delete(uint32_t slot, std::string_view, const Journal&, LogBatch&) {
  if (index) index->remove(slot);
  sparse_only_.remove(slot);
}

namespace {

// The slot that compaction gave `slot`, if it kept it.
std::optional<uint32_t> renumbered(std::span<const uint32_t> new_slot_of, uint32_t slot) {
  if (slot >= new_slot_of.size() || new_slot_of[slot] == UINT32_MAX) return std::nullopt;
  return new_slot_of[slot];
}

}  // namespace

void SparseComponent::on_compact(std::span<const uint32_t> new_slot_of, const RecordStore&) {
  if (!index) return;
  Roaring marks;
  // Marks of slots that compaction dropped vanish here.
  for (uint32_t slot : sparse_only_) {
    if (auto kept = renumbered(new_slot_of, slot)) marks.add(*kept);
  }
  sparse_only_ = std::move(marks);
  std::vector<std::pair<uint32_t, const SparseVector*>> moved;
  // The pointers address vectors in the old index, which stays alive until the assignment below
  // replaces it.
  for (const auto& [slot, v] : index->vectors()) {
    if (auto kept = renumbered(new_slot_of, slot)) moved.emplace_back(*kept, &v);
  }
  // Ascending new slots, so that the rebuilt posting lists do not depend on map order.
  std::ranges::sort(moved, {}, &std::pair<uint32_t, const SparseVector*>::first);
  SparseIndex renumbered;
  for (const auto& [slot, v] : moved) renumbered.insert(slot, *v);
  index = std::move(renumbered);
}

void SparseComponent::on_merge(const RecordComponent& source, uint32_t source_slot,
                               uint32_t slot) {
  // Merging pairs components of the same class, so the downcast matches the real type.
  const auto& other = static_cast<const SparseComponent&>(source);
  std::optional<SparseVector> v = other.index ? other.index->get(source_slot) : std::nullopt;
  // The target index is created only when there is a vector to copy.
  if (!v) return;
  enable().insert(slot, *v);
  set_sparse_only(slot, other.is_sparse_only(source_slot));
}

Result<void> SparseComponent::save(StoredPayloads& out) const {
  if (!index) return {};
  auto bytes = index->to_bytes();
  if (!bytes) {
    return Fail(ErrorCode::Internal, str_cat("SparseIndex serialize: ", bytes.error().message()));
  }
  out.put(Payload::SparseIndex, std::move(*bytes));
  // Marks are written only alongside the index payload, so a store without an index saves no
  // marks.
  if (has_sparse_only()) out.put(Payload::SparseOnlySlots, portable_bitmap_bytes(sparse_only_));
  return {};
}

Result<void> SparseComponent::load(const StoredPayloads& payloads) {
  auto loaded = load_payload(payloads, Payload::SparseIndex, "SparseIndex", index);
  // A failed decode leaves index unset, so stored still matches what was loaded.
  stored = index.has_value();
  if (!loaded) return loaded;
  // Files without the payload hold no sparse-only record.
  const std::optional<Bytes>& marks = payloads.get(Payload::SparseOnlySlots);
  if (!marks) return {};
  auto parsed = parse_portable_bitmap(*marks);
  if (!parsed) {
    return Fail(ErrorCode::Corruption,
                str_cat("Failed to deserialize sparse-only slots: ", parsed.error().message()));
  }
  sparse_only_ = std::move(*parsed);
  return {};
}

Result<void> SparseComponent::replay(const WalEntry& entry, const RecordStore& records) {
  // Other entry kinds belong to other components.
  if (entry.header.type() != WalEntryType::SparseVector) return {};
  auto logged = parse_wal_sparse_vector(entry.data);
  if (!logged) return std::unexpected(logged.error());
  std::vector<std::pair<uint32_t, float>> pairs;
  pairs.reserve(logged->indices.size());
  for (size_t i = 0; i < logged->indices.size(); ++i) {
    pairs.emplace_back(logged->indices[i], logged->values[i]);
  }
  auto v = SparseVector::from_pairs(std::move(pairs));
  if (!v) return std::unexpected(v.error());
  auto slot = records.get_slot(logged->id);
  // An identifier with no live slot has nothing to attach the vector to, so the entry is skipped
  // without failing.
  if (!slot) return {};
  enable().insert(*slot, *v);
  // A slot with no record yields an empty span for the sparse-only decision.
  const std::span<const float> dense = records.get_vector(*slot).value_or(std::span<const float>());
  set_sparse_only(*slot, replayed_sparse_only(logged->sparse_only, dense));
  return {};
}

}  // namespace vesk
