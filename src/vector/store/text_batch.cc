// Batches of records that may carry a text (VectorStore::set_batch_with_text).
//
// Each item is checked as its single write would check it, in the same order (the text split,
// then the vector, then its log entries), before anything changes; the items before the first
// refused one are then logged under one sync, stored in order with their documents queued, and
// their vectors indexed together. Storing every record before indexing any vector is what lets
// a large batch be indexed by one parallel build instead of one insert at a time.
#include "vector/store/input.h"
#include "vector/store/text_search.h"
#include "vector/store/vector_store.h"

namespace vesk {

Result<void> VectorStore::check_text_item(const TextItem& item, size_t dimensions,
                                          std::optional<std::vector<std::string>>& words,
                                          LogBatch& log) {
  if (item.text) {
    if (!text_.index) return Fail(ErrorCode::InvalidArgument, kTextSearchNotEnabled);
    auto split = text_.index->analyze(*item.text);
    if (!split) return std::unexpected(split.error());
    words = std::move(*split);
  }
  if (auto valid = check_single_vector(item.record.vector, dimensions); !valid) return valid;
  LogBatch entries = record_log(item.record.id, item.record.vector, item.record.metadata, {});
  if (auto built = entries.status(); !built) return built;
  log.append(std::move(entries));
  return {};
}

Result<void> VectorStore::index_stored(std::span<const uint32_t> slots) {
  std::vector<uint32_t> live;
  live.reserve(slots.size());
  for (uint32_t slot : slots) {
    if (records_.get_vector(slot)) live.push_back(slot);
  }
  if (live.size() >= kSmallBatchLimit) return index_new_records(live);
  return index_together(live);
}

Result<size_t> VectorStore::set_batch_with_text(std::vector<TextItem> items) {
  if (auto refused = refuse_single_vector_write(); !refused) {
    return std::unexpected(refused.error());
  }
  if (items.empty()) return size_t{0};
  std::vector<std::optional<std::vector<std::string>>> words(items.size());
  LogBatch log;
  Result<void> refusal;
  size_t dimensions = records_.dimensions();
  size_t count = 0;
  for (; count < items.size(); ++count) {
    refusal = check_text_item(items[count], dimensions, words[count], log);
    if (!refusal) break;
    dimensions = items[count].record.vector.size();
  }
  if (count == 0) return std::unexpected(refusal.error());
  if (auto logged = journal().commit(log); !logged) return std::unexpected(logged.error());
  const size_t length = items.front().record.vector.size();
  Result<void> ready = segments_ ? resolve_dimensions(length) : create_index(length);
  if (!ready) return std::unexpected(ready.error());
  std::vector<uint32_t> slots;
  slots.reserve(count);
  Result<void> written;
  for (size_t i = 0; i < count && written; ++i) {
    StoredItem& record = items[i].record;
    if (words[i]) text_.index->index_words(record.id, std::move(*words[i]));
    const bool replacing = records_.get_slot(record.id).has_value();
    auto slot = store_record(std::move(record.id), std::move(record.vector),
                             std::move(record.metadata));
    if (!slot) {
      written = std::unexpected(slot.error());
      break;
    }
    text_.written(records_.get_by_slot(*slot)->id, replacing,
                  words[i] ? TextOfWrite::Kept : TextOfWrite::Dropped);
    slots.push_back(*slot);
  }
  if (auto indexed = index_stored(slots); !indexed) return std::unexpected(indexed.error());
  if (!written) return std::unexpected(written.error());
  check_memory_pressure();
  if (auto checkpointed = checkpoint_after_logged_write(); !checkpointed) {
    return std::unexpected(checkpointed.error());
  }
  if (!refusal) return std::unexpected(refusal.error());
  return count;
}

}  // namespace vesk
