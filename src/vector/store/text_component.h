// TextComponent: the full-text index of the records' documents, keyed by identifier.
//
// Present once text search is enabled. A record's document follows the record's writes: a write
// with text replaces it (set_with_text queues it), a write without text that replaces or changes
// a record drops it, a write that keeps the record's metadata (a new vector alone) keeps it, and
// a deleted record's document goes with it. Queued changes are committed before the log is truncated (what the
// log protected must be durable elsewhere first) and when a flush ends.
//
// The index keeps its own files (in "text_index" below a persistent store's path), so it has
// no payload in the database file and no log entries of its own: it is opened from its
// directory at open, before replay. A record brought back by replay, or
// copied from another store, gets the document its metadata names: the string under "text",
// where every write with text keeps it. So does every record at open when the index directory
// holds only an earlier engine's file (TextIndex::needs_documents).
#pragma once

#include <optional>
#include <string_view>

#include "common/json_value.h"
#include "text/text_index.h"
#include "vector/store/record_store.h"
#include "vector/store/record_component.h"

namespace vesk {

// What a record write does to the record's document: a write without text drops it; a write
// that keeps the record's metadata (a new vector alone), or whose text is already queued, keeps
// it.
enum class TextOfWrite { Dropped, Kept };

class TextComponent final : public RecordComponent {
 public:
  std::optional<TextIndex> index;

  // `id` was written; `replacing`: a record of that identifier existed before the write (a
  // new identifier has no document to drop).
  void written(std::string_view id, bool replacing, TextOfWrite text) {
    if (index && replacing && text == TextOfWrite::Dropped) index->delete_document(id);
  }
  // `id` was restored from the log or copied from another store with `metadata`.
  Result<void> restored(std::string_view id, const std::optional<JsonValue>& metadata) {
    if (!index) return {};
    const JsonValue* text = metadata && metadata->is_object() ? metadata->find("text") : nullptr;
    if (text && text->is_string()) return index->index_document(id, text->as_string());
    index->delete_document(id);
    return {};
  }

  // At open, before replay: an index left by an earlier engine gets every live record's
  // document again, committed at once.
  Result<void> restore_if_needed(const RecordStore& records) {
    if (!index || !index->needs_documents()) return {};
    Result<void> queued;
    records.for_each_live([&](uint32_t, const Record& record) {
      if (queued) queued = restored(record.id, record.metadata);
    });
    if (!queued) return queued;
    return commit();
  }

  void on_delete(uint32_t, std::string_view id, const Journal&, LogBatch&) override {
    if (index) index->delete_document(id);
  }
  Result<void> before_log_truncation() override { return commit(); }
  // Last step of a flush: the index commits what the records already hold.
  Result<void> flushed() override { return commit(); }

 private:
  Result<void> commit() { return index ? index->commit() : Result<void>(); }
};

}  // namespace vesk
