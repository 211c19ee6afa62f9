// TextIndex: a full-text index of (identifier, text) documents ranked by BM25.
//
// Identifiers are stored and compared byte for byte; texts are split into words by split_words
// (lowercase runs of Unicode letters and digits; no stemming, no stop words, diacritics kept)
// and kept in an inverted index (inverted_index.h).
//
// Adds and deletes are queued in memory and applied all together by `commit`, so searches
// always see the last commit and nothing of what is queued. On disk the index's files live in
// the index directory, and the object holds an exclusive lock on "writer.lock" there for its
// whole life; in memory the index is private to the object. The writer budget is checked for
// range only: the queued changes are the writer's memory.
//
// A directory holding only "text.sqlite3", the file of an earlier engine, opens empty and asks
// its owner to index every document again (`needs_documents`); the first commit then replaces
// that file by the index's own.
//
// Invariant: after a commit at most one document is live per identifier.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "text/text_search_config.h"

namespace vesk {

// The smallest and largest writer budgets accepted, in units of 1,000,000 bytes.
inline constexpr size_t kMinTextWriterBufferMb = 15;
inline constexpr size_t kMaxTextWriterBufferMb = 2000000;

// A text search hit: identifier and BM25 score (larger is better).
using TextHit = std::pair<std::string, float>;

class TextIndex {
 public:
  // Opens the index in `directory` (created with its parents if missing), or creates one there.
  static Result<TextIndex> open_with_config(const std::string& directory,
                                            const TextSearchConfig& config);
  static Result<TextIndex> open_in_memory_with_config(const TextSearchConfig& config);

  TextIndex(TextIndex&&) noexcept;
  TextIndex& operator=(TextIndex&&) noexcept;
  ~TextIndex();

  // Queues the replacement of `id`'s document by one holding `text`.
  Result<void> index_document(std::string_view id, std::string_view text);
  // index_document of a text already split by `analyze`.
  void index_words(std::string_view id, std::vector<std::string> words);
  // Queues the removal of `id`'s document (nothing when there is none).
  void delete_document(std::string_view id);
  // Makes every queued change durable and visible to searches, all or nothing: on failure the
  // changes stay queued.
  Result<void> commit();
  // The best `limit` committed documents for `query` (text_query.h), best first.
  Result<std::vector<TextHit>> search(std::string_view query, size_t limit);
  // Splits `text` into tokens exactly as indexed text is split.
  Result<std::vector<std::string>> analyze(std::string_view text) const;
  // Whether the index was opened over an earlier engine's file and holds no document yet: its
  // owner should queue every document again before the next commit.
  bool needs_documents() const;
  // For a forked child, whose parent goes on using the files: the lock file is never closed
  // here (closing it would not release the parent's lock, but the parent owns it), searches go
  // on over the segments mapped at the fork, and commit fails. No effect on an in-memory index.
  void leave_files_to_parent();

 private:
  struct State;
  explicit TextIndex(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace vesk
