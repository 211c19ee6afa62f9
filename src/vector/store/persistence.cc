// Persistence of VectorStore: attaching a database file to a store. Opening with recovery,
// flush and checkpoints build on the same storage.
#include "vector/store/vector_store.h"

namespace vesk {

Result<void> VectorStore::persist(const std::string& path) {
  if (storage_) return Fail("Store already has persistence enabled");
  auto file = path_exists(compute_vesk_path(path))
                  ? VeskFile::open(path)
                  : VeskFile::create(path, records_.dimensions());
  if (!file) return std::unexpected(file.error());
  VeskHeader& header = file->header();
  header.hnsw_m = static_cast<uint32_t>(hnsw_m_);
  header.hnsw_ef_construction = static_cast<uint32_t>(hnsw_ef_construction_);
  header.hnsw_ef_search = static_cast<uint32_t>(hnsw_ef_search_);
  header.metric = distance_metric_;
  storage_.emplace(std::move(*file));
  storage_path_ = path;
  return {};
}

}  // namespace vesk
