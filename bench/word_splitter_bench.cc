// Words split per second: the text index's word splitter against the SQLite tokenizer it
// replaced (the tests' reference, which gives the same words), over the standard library's
// docstrings when a file of them is given (VESK_SPLIT_CORPUS: one document per line; write one
// with `python3 bench/docstring_corpus.py FILE`) or over a built-in mixed-script paragraph.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "reference_word_splitter.h"
#include "text/word_splitter.h"

namespace vesk {
namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> documents = [] {
    std::vector<std::string> lines;
    if (const char* path = std::getenv("VESK_SPLIT_CORPUS")) {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    if (lines.empty()) {
      for (int i = 0; i < 1000; ++i) {
        lines.push_back("Return the number of items, counted as the Straße counts them: naïve "
                        "café ΣΊΣΥΦΟΣ İstanbul 東京 " + std::to_string(i) + " (see also len).");
      }
    }
    return lines;
  }();
  return documents;
}

template <typename Split>
void split_corpus(benchmark::State& state, Split split) {
  int64_t words = 0;
  for (auto _ : state) {
    for (const std::string& document : corpus()) {
      auto split_words = split(document);
      words += static_cast<int64_t>(split_words->size());
      benchmark::DoNotOptimize(split_words);
    }
  }
  state.SetItemsProcessed(words);
}

void BM_SplitWords(benchmark::State& state) { split_corpus(state, split_words); }

void BM_ReferenceTokenizer(benchmark::State& state) {
  auto reference = ReferenceWordSplitter::create();
  if (!reference) return state.SkipWithError(reference.error().message().c_str());
  split_corpus(state, [&](std::string_view text) { return reference->split(text); });
}

BENCHMARK(BM_SplitWords);
BENCHMARK(BM_ReferenceTokenizer);

}  // namespace
}  // namespace vesk
BENCHMARK_MAIN();
