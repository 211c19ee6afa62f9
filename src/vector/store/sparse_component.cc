#include "vector/store/sparse_component.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/str_cat.h"

namespace vesk {

void SparseComponent::on_replace(uint32_t old_slot, uint32_t new_slot) {
  if (index) index->remap_slot(old_slot, new_slot);
}

void SparseComponent::on_delete(uint32_t slot, std::string_view, const Journal&, LogBatch&) {
  if (index) index->remove(slot);
}

void SparseComponent::on_compact(std::span<const uint32_t> new_slot_of, const RecordStore&) {
  if (!index) return;
  std::vector<std::pair<uint32_t, const SparseVector*>> moved;
  for (const auto& [slot, v] : index->vectors()) {
    if (slot < new_slot_of.size() && new_slot_of[slot] != UINT32_MAX) {
      moved.emplace_back(new_slot_of[slot], &v);
    }
  }
  // Ascending new slots, so that the rebuilt posting lists do not depend on map order.
  std::ranges::sort(moved, {}, &std::pair<uint32_t, const SparseVector*>::first);
  SparseIndex renumbered;
  for (const auto& [slot, v] : moved) renumbered.insert(slot, *v);
  index = std::move(renumbered);
}

void SparseComponent::on_merge(const RecordComponent& source, uint32_t source_slot,
                               uint32_t slot) {
  const auto& other = static_cast<const SparseComponent&>(source);
  std::optional<SparseVector> v = other.index ? other.index->get(source_slot) : std::nullopt;
  if (v) enable().insert(slot, *v);
}

Result<void> SparseComponent::save(StoredPayloads& out) const {
  if (!index) return {};
  auto bytes = index->to_bytes();
  if (!bytes) {
    return Fail(ErrorCode::Internal, str_cat("SparseIndex serialize: ", bytes.error().message()));
  }
  out.put(Payload::SparseIndex, std::move(*bytes));
  return {};
}

Result<void> SparseComponent::load(const StoredPayloads& payloads) {
  auto loaded = load_payload(payloads, Payload::SparseIndex, "SparseIndex", index);
  stored = index.has_value();
  return loaded;
}

Result<void> SparseComponent::replay(const WalEntry& entry, const RecordStore& records) {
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
  if (slot) enable().insert(*slot, *v);
  return {};
}

}  // namespace vesk
