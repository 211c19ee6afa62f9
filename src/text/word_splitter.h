// WordSplitter: splits text into index tokens: maximal runs of Unicode letters and digits,
// lowercased, diacritics kept, no stemming and no stop words.
//
// The splitting is SQLite's "unicode61" tokenizer (with remove_diacritics 0) over a private
// in-memory connection, the one that split every document of earlier text indexes, so that the
// words of existing documents and new queries always agree.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vesk {

class WordSplitter {
 public:
  static Result<WordSplitter> create();

  WordSplitter(WordSplitter&&) noexcept;
  WordSplitter& operator=(WordSplitter&&) noexcept;
  ~WordSplitter();

  Result<std::vector<std::string>> split(std::string_view text) const;

 private:
  struct State;
  explicit WordSplitter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vesk
