// InvertedIndex: the text index's engine. Documents are (identifier, tokens); queries are plans
// (text_query.h) ranked by BM25 (bm25.h).
//
// Adds and deletes are queued and applied by `commit`, all or nothing; searches see exactly the
// last commit. Each commit freezes what it adds into one immutable segment (text_segment.h) and
// marks what it deletes in the deleted bitmaps of the segments holding it; on disk the segment
// is written as a file and the manifest (segment_manifest.h) replaced after it, and segments are
// mapped read-only. A commit also merges its newest segments while they are of similar sizes.
//
// Invariants after every commit: at most one live document per identifier; every live document
// has a distinct order key, one more than the largest live key when it was added (1 for the
// first), so that equal scores come in the order of addition, the last replaced document
// reusing the key of the document it replaced when that was the newest; N and the total length
// count live documents only, and so does every document frequency.
//
// The object does not lock its directory: its owner holds the writer lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "text/text_query.h"

namespace vesk {

class InvertedIndex {
 public:
  // The index in `directory` (which must exist), empty when it holds no manifest.
  static Result<InvertedIndex> open(const std::string& directory);
  static InvertedIndex in_memory();

  InvertedIndex(InvertedIndex&&) noexcept;
  InvertedIndex& operator=(InvertedIndex&&) noexcept;
  ~InvertedIndex();

  // Queues the replacement of `id`'s document by one of `tokens`.
  void add(std::string_view id, std::vector<std::string> tokens);
  // Queues the removal of `id`'s document (nothing when there is none).
  void remove(std::string_view id);
  bool has_pending() const;
  // Applies every queued change; on failure they stay queued and nothing changes.
  Result<void> commit();
  // The best `limit` committed documents for `plan`: (identifier, score), best first.
  std::vector<std::pair<std::string, float>> search(const QueryPlan& plan, size_t limit) const;
  // The number of committed live documents.
  uint64_t document_count() const;

 private:
  struct State;
  struct Draft;
  explicit InvertedIndex(std::unique_ptr<State> state);
  // Makes `draft` durable, then the committed state.
  Result<void> install(Draft& draft);
  std::unique_ptr<State> state_;
};

}  // namespace vesk
