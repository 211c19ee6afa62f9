// Writes of VectorStore.
#include "vector/store/vector_store.h"

namespace vesk {

Result<uint32_t> VectorStore::set(std::string id, std::vector<float> vector,
                                  std::optional<JsonValue> metadata) {
  return records_.set(std::move(id), std::move(vector), std::move(metadata));
}

Result<std::vector<uint32_t>> VectorStore::set_batch(std::vector<StoredItem> items) {
  std::vector<uint32_t> slots;
  slots.reserve(items.size());
  for (StoredItem& item : items) {
    auto slot = set(std::move(item.id), std::move(item.vector), std::move(item.metadata));
    if (!slot) return std::unexpected(slot.error());
    slots.push_back(*slot);
  }
  return slots;
}

Result<size_t> VectorStore::delete_batch(std::span<const std::string> ids) {
  size_t deleted = 0;
  for (const std::string& id : ids) {
    if (records_.remove(id)) ++deleted;
  }
  return deleted;
}

}  // namespace vesk
