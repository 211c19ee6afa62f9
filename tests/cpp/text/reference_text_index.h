// ReferenceTextIndex: the text engine the index had before its inverted index, kept for the
// tests only, which check that the inverted index finds and ranks as it did: documents in an
// in-memory SQLite full-text table ranked by reference_bm25_rank.h, the same query language
// translated into the table's MATCH expression.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "text/text_index.h"

namespace vesk {

class ReferenceTextIndex {
 public:
  static Result<ReferenceTextIndex> open();

  ReferenceTextIndex(ReferenceTextIndex&&) noexcept;
  ReferenceTextIndex& operator=(ReferenceTextIndex&&) noexcept;
  ~ReferenceTextIndex();

  // Queued as in TextIndex, applied by commit.
  void index_document(std::string_view id, std::string_view text);
  void delete_document(std::string_view id);
  Result<void> commit();
  Result<std::vector<TextHit>> search(std::string_view query, size_t limit);
  Result<std::vector<std::string>> analyze(std::string_view text) const;

 private:
  struct State;
  explicit ReferenceTextIndex(std::unique_ptr<State> state);
  Result<void> apply_pending();
  std::unique_ptr<State> state_;
};

}  // namespace vesk
