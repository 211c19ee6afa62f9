// Multi-vector microbenchmarks: document encoding with the default configuration, and MaxSim of
// a 32-token query over documents of 32 tokens (128 dimensions), sequential and on the pool.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vector/muvera/encoder.h"
#include "vector/muvera/maxsim.h"
#include "vector/muvera/multi_vec_storage.h"

namespace vesk {
namespace {

constexpr size_t kDim = 128;
constexpr size_t kTokens = 32;

// Returns count tokens, each of kDim normal values drawn from the caller's generator, so
// successive calls continue one seeded sequence.
std::vector<std::vector<float>> random_tokens(std::mt19937& rng, size_t count) {
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> tokens(count, std::vector<float>(kDim));
  for (auto& token : tokens) {
    for (float& v : token) v = normal(rng);
  }
  return tokens;
}

// The encoder and the token spans are built once outside the loop, so only encode_document is
// timed. One item is one encoded document.
void BM_EncodeDocument(benchmark::State& state) {
  std::mt19937 rng(1);
  const MuveraEncoder encoder = *MuveraEncoder::create(kDim, MultiVectorConfig{});
  const auto tokens = random_tokens(rng, kTokens);
  const TokenSpans spans = token_spans(tokens);
  for (auto _ : state) benchmark::DoNotOptimize(encoder.encode_document(spans));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDocument);

// Documents as the store keeps them: one token storage, contiguous tokens per document.
struct StoredDocuments {
  MultiVecStorage storage{kDim};
  std::vector<TokenSpans> documents;
  std::vector<std::vector<float>> query;

  // Adds count documents to the storage, then reads back the spans of slots 0 to count - 1. The
  // query is drawn from the same generator after the documents, so it differs from all of them.
  explicit StoredDocuments(size_t count) {
    std::mt19937 rng(2);
    for (size_t i = 0; i < count; ++i) (void)storage.add(token_spans(random_tokens(rng, kTokens)));
    for (uint32_t slot = 0; slot < count; ++slot) documents.push_back(*storage.get_tokens(slot));
    query = random_tokens(rng, kTokens);
  }
};

// The documents are built before the timed loop, and kParallel picks the pool or the sequential
// batch at compile time. With Arg 1000, each iteration counts 1000 documents scored.
template <bool kParallel>
void BM_MaxSim(benchmark::State& state) {
  const StoredDocuments data(static_cast<size_t>(state.range(0)));
  const TokenSpans query = token_spans(data.query);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kParallel ? maxsim_batch_par(query, data.documents)
                                       : maxsim_batch(query, data.documents));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // documents scored
}
BENCHMARK(BM_MaxSim<false>)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaxSim<true>)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
