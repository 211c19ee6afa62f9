// ReferenceWordSplitter: the words of SQLite's "unicode61" tokenizer (remove_diacritics 0) over
// a private in-memory connection: how the text index split words before it had a splitter of
// its own (text/word_splitter.h), kept for the tests that check the two agree.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vesk {

class ReferenceWordSplitter {
 public:
  static Result<ReferenceWordSplitter> create();

  ReferenceWordSplitter(ReferenceWordSplitter&&) noexcept;
  ReferenceWordSplitter& operator=(ReferenceWordSplitter&&) noexcept;
  ~ReferenceWordSplitter();

  Result<std::vector<std::string>> split(std::string_view text) const;

 private:
  struct State;
  explicit ReferenceWordSplitter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vesk
