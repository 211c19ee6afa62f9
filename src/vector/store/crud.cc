// Writes of VectorStore.
#include "vector/store/vector_store.h"

namespace vesk {

Result<uint32_t> VectorStore::set(std::string id, std::vector<float> vector,
                                  std::optional<JsonValue> metadata) {
  return records_.set(std::move(id), std::move(vector), std::move(metadata));
}

Result<size_t> VectorStore::delete_batch(std::span<const std::string> ids) {
  size_t deleted = 0;
  for (const std::string& id : ids) {
    if (records_.remove(id)) ++deleted;
  }
  return deleted;
}

}  // namespace vesk
