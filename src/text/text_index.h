// TextIndex: a full-text index of (identifier, text) documents ranked by BM25.
//
// Backed by an SQLite database with its full-text extension: a table maps each identifier
// (stored and compared byte for byte, one term) to a document number, and a full-text table
// holds each document's text, split into lowercase words (Unicode letters and digits; no
// stemming, no stop words, diacritics kept).
//
// Adds and deletes are queued in memory and applied in one transaction by `commit`, so searches
// always see the last commit and nothing of what is queued. On disk the database lives in
// "text.sqlite3" inside the index directory, and the object holds an exclusive lock on
// "writer.lock" there for its whole life; in memory the database is private to the object.
// The writer budget bounds the engine's page cache while it applies a commit.
//
// Invariant: after a commit at most one document is live per identifier (every add deletes the
// identifier's previous document in the same transaction).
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
  // Queues the removal of `id`'s document (nothing when there is none).
  void delete_document(std::string_view id);
  // Makes every queued change durable and visible to searches, all or nothing: on failure the
  // changes stay queued.
  Result<void> commit();
  // The best `limit` committed documents for `query` (text_query.h), best first.
  Result<std::vector<TextHit>> search(std::string_view query, size_t limit);
  // Splits `text` into tokens exactly as indexed text is split.
  Result<std::vector<std::string>> analyze(std::string_view text) const;
  // For a forked child, whose parent goes on using the files: the connection shared with the
  // parent is abandoned, never used or closed again (closing it could move the parent's log
  // into its database file), and searches go through a read-only connection of the child's
  // own, opened by the first of them; commit then fails. No effect on an in-memory index.
  void leave_files_to_parent();

 private:
  struct State;
  explicit TextIndex(std::unique_ptr<State> state);
  static Result<TextIndex> open_state(std::unique_ptr<State> state, bool create);
  // Opens the connection of `state` (read-only when asked), its schema created when `create`,
  // and prepares the statements.
  static Result<void> connect(State& state, bool create, bool read_only);
  // Opens the read-only connection of an index left to the parent, unless it is open already.
  Result<void> connect_if_left_to_parent();
  // Applies the queued changes inside the open transaction.
  Result<void> apply_pending();

  std::unique_ptr<State> state_;
};

}  // namespace vesk
