// The store's side of its journal (journal.h): the log entries of a record write, and when a
// logged write runs a checkpoint. Single inserts, updates and deletes of a persistent store are
// logged and synced before they are acknowledged; batch inserts are not, they become durable
// with the next checkpoint.
#include <algorithm>

#include "vector/store/vector_store.h"

namespace vesk {

LogBatch VectorStore::record_log(std::string_view id, std::span<const float> vector,
                                 const std::optional<JsonValue>& metadata,
                                 std::span<const TokenSpan> tokens) {
  std::optional<size_t> token_dim;
  if (muvera_encoder_) token_dim = muvera_encoder_->token_dimension();
  return journal().record_write(id, vector, metadata, tokens, token_dim);
}

Result<void> VectorStore::checkpoint_after_logged_write() {
  if (!journal().checkpoint_due()) return {};
  return checkpoint_wal();
}

bool VectorStore::light_checkpoint_refused() const {
  // The records snapshot holds no component's state and does not follow a renumbering of the
  // vectors file.
  const VectorsFile* file = storage_->vectors_file();
  if (!file || file->bytes().empty() || vectors_need_rewrite()) return true;
  return std::ranges::any_of(components(), &RecordComponent::needs_full_checkpoint);
}

}  // namespace vesk
