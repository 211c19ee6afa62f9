// Persistence of VectorStore: attaching a database file to an in-memory store. Opening with
// recovery is store_open.cc; flush and checkpoints are lifecycle.cc.
#include "vector/store/vector_store.h"

namespace vesk {

Result<void> VectorStore::persist(const std::string& path) {
  if (storage_) return Fail(ErrorCode::InvalidArgument, "Store already has persistence enabled");
  auto file = path_exists(compute_vesk_path(path))
                  ? VeskFile::open(path)
                  : VeskFile::create(path, records_.dimensions());
  if (!file) return std::unexpected(file.error());
  storage_.emplace(std::move(*file));
  storage_path_ = path;
  copy_settings_to_header();
  // Inserts are logged from now on, and a multi-vector document's log entry can only be read
  // back by a store that knows it is one: the encoder configuration is written at once.
  if (tokens_.storage) return flush_internal(true);
  return {};
}

}  // namespace vesk
