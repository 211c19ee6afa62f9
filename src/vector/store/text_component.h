// TextComponent: the full-text index of the records' documents, keyed by identifier.
//
// Present once text search is enabled. A deleted record's document is deleted with it; queued
// changes are committed when a flush ends. The index keeps its own files (in "text_index" below
// a persistent store's path), so it has no payload in the database file and no log entries: it
// is opened from its directory at open.
#pragma once

#include <optional>

#include "text/text_index.h"
#include "vector/store/record_component.h"

namespace vesk {

class TextComponent final : public RecordComponent {
 public:
  std::optional<TextIndex> index;

  void on_delete(uint32_t, std::string_view id, const Journal&, LogBatch&) override {
    if (index) index->delete_document(id);
  }
  // Last step of a flush: the index commits what the records already hold.
  Result<void> flushed() override { return index ? index->commit() : Result<void>(); }
};

}  // namespace vesk
