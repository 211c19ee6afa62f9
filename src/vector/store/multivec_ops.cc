// Multi-vector documents in a VectorStore: storing token sets (encoding, pooling, token
// storage), and the three searches - by encoding only, by encoding then exact MaxSim reranking,
// and exhaustive MaxSim over every live document.
//
// Invariant kept here: in a multi-vector store, token-storage entry i belongs to record slot i.
// Records only enter such a store through store_multi_internal (single-vector writes are
// refused), which checks that the next record slot is the next storage entry before writing,
// through a merge of a store of the same configuration, or through open, which realigns the two
// (multivec_persistence.cc).
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/str_cat.h"
#include "vector/muvera/maxsim.h"
#include "vector/muvera/pooling.h"
#include "vector/store/vector_store.h"

namespace vesk {

namespace {

// Stores of at most this many live documents are scored exhaustively when reranking is on.
constexpr size_t kExhaustiveScoringLimit = 5'000;
// Used when reranking is on without an explicit factor and the store is past the exhaustive limit.
// For example, k = 10 fetches 200 candidates, clamped to the record slot count.
constexpr size_t kDefaultRerankFactor = 20;

// These texts fail with InvalidArgument whenever the kind of data (one vector or a token set) does
// not match whether the store has a `muvera_encoder_`.
constexpr const char* kTokensIntoRegularStore =
    "Token embeddings cannot be stored in a regular store: pass a single vector, or create a "
    "multi-vector store (open with multi_vector=True)";
constexpr const char* kNotMultiVector =
    "This store is not configured for multi-vector documents: create a multi-vector store (open "
    "with multi_vector=True)";
constexpr const char* kSingleVectorIntoMultiVectorStore =
    "A multi-vector store takes documents as lists of token embeddings, not single vectors: pass "
    "a list of items with 'vectors'";
constexpr const char* kTokenQueryOnRegularStore =
    "A regular store cannot be queried with token embeddings: pass a single vector";
constexpr const char* kSingleQueryOnMultiVectorStore =
    "A multi-vector store cannot be queried with a single vector: pass the query's token "
    "embeddings (a list of token vectors)";
// Returned as Internal when a multi-vector path finds `tokens_.storage` empty.
constexpr const char* kNoStorage = "MultiVecStorage not initialized";

// Scores start at 0 and are filled after batch scoring. The scored and documents vectors are grown
// together, so scores[i] belongs to scored[i].
struct ScoredSlot {
  uint32_t slot;
  float score;
};

// Highest score first, equal scores in their given order; NaN scores rank last.
void sort_by_score_descending(std::vector<ScoredSlot>& scored) {
  // NaN is mapped to negative infinity because a raw NaN compares false both ways, which would
  // break the sort's ordering. Scores {0.5, NaN, 0.9} sort as 0.9, 0.5, NaN.
  auto key = [](float score) {
    return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
  };
  // The stable sort keeps ties in collection order: candidate order when reranking, live-slot
  // order when scoring exhaustively.
  std::stable_sort(scored.begin(), scored.end(), [&](const ScoredSlot& a, const ScoredSlot& b) {
    return key(a.score) > key(b.score);
  });
}

// The first k of `scored` as results with distance = -score.
std::vector<SearchResult> best_scored_results(const RecordStore& records,
                                              std::vector<ScoredSlot> scored, size_t k) {
  // Sorting happens before truncating, so the resize keeps the k highest scores.
  sort_by_score_descending(scored);
  if (scored.size() > k) scored.resize(k);
  std::vector<Hit> candidates;
  candidates.reserve(scored.size());
  // Negating the score makes a higher MaxSim a smaller distance, so 3.2 becomes -3.2 and ranks
  // ahead of 1.0, which becomes -1.0.
  for (const ScoredSlot& s : scored) candidates.push_back({s.slot, -s.score});
  return slots_to_search_results(records, candidates);
}

// Fails on the first token whose length differs. With `what` = "Token ", a 64-float token at index
// 2 against dim 128 reads "Token 2 has dimension 64 but expected 128".
Result<void> check_token_lengths(std::span<const TokenSpan> tokens, size_t dim,
                                 const char* what) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() != dim) {
      return Fail(ErrorCode::InvalidArgument, str_cat(what, i, " has dimension ", tokens[i].size(), " but expected ", dim));
    }
  }
  return {};
}

}  // namespace

Result<void> VectorStore::refuse_single_vector_write() const {
  // Single-vector writes would add records without token entries and break the slot/entry pairing,
  // so any store with an encoder refuses them.
  if (muvera_encoder_) return Fail(ErrorCode::InvalidArgument, kSingleVectorIntoMultiVectorStore);
  return {};
}

Result<uint32_t> VectorStore::store(std::string id, const std::vector<std::vector<float>>& tokens,
                                    std::optional<JsonValue> metadata) {
  if (!muvera_encoder_) return Fail(ErrorCode::InvalidArgument, kTokensIntoRegularStore);
  return store_multi_internal(std::move(id), token_spans(tokens), std::move(metadata));
}

Result<uint32_t> VectorStore::store_multi_internal(std::string id,
                                                   std::span<const TokenSpan> tokens,
                                                   std::optional<JsonValue> metadata) {
  // Checked again because callers can reach this path without store(), which is the only place
  // that checks beforehand.
  if (!muvera_encoder_) return Fail(ErrorCode::InvalidArgument, kNotMultiVector);
  const MultiVectorConfig& config = muvera_encoder_->config();
  if (tokens.empty()) return Fail(ErrorCode::InvalidArgument, "Cannot store empty token set");
  const size_t token_dim = muvera_encoder_->token_dimension();
  // Lengths are validated against the encoder's token dimension before pooling, on the caller's
  // raw tokens.
  if (auto lengths = check_token_lengths(tokens, token_dim, "Token "); !lengths) {
    return std::unexpected(lengths.error());
  }
  std::vector<std::vector<float>> pooled;
  // The document first borrows the caller's tokens. With pooling it views `pooled` instead, which
  // owns the vectors and lives to the end of the function.
  TokenSpans document(tokens.begin(), tokens.end());
  if (config.pool_factor) {
    pooled = pool_tokens(tokens, *config.pool_factor);
    document = token_spans(pooled);
  }
  // The limit applies after pooling, so it bounds the stored token count, not the number of tokens
  // passed in.
  if (config.max_tokens && document.size() > *config.max_tokens) {
    return Fail(
        ErrorCode::InvalidArgument,
        str_cat("Token count ", document.size(), " exceeds max_tokens ", *config.max_tokens));
  }
  if (!tokens_.storage) return Fail(ErrorCode::Internal, kNoStorage);
  // Capacity is checked before anything is written, so a failure leaves both the records and the
  // token storage unchanged.
  if (auto fits = tokens_.storage->check_capacity(document.size()); !fits) {
    return std::unexpected(fits.error());
  }
  // The record about to be written takes the next slot; its tokens must take the same entry.
  const uint32_t next_slot = records_.slot_count();
  // A mismatch fails as Internal before any write rather than storing tokens at the wrong entry.
  if (next_slot != tokens_.storage->len()) {
    return Fail(ErrorCode::Internal, str_cat("Internal error: slot mismatch RecordStore=", next_slot,
                        " MultiVecStorage=", tokens_.storage->len(),
                        ". This indicates a bug - please report it."));
  }
  // Stores the tokens at the record's slot too; their capacity and lengths were checked above.
  return set_vector_record(std::move(id), muvera_encoder_->encode_document(document),
                           std::move(metadata), document);
}

Result<std::vector<SearchResult>> VectorStore::query_with_options(
    const QueryData& query, size_t k, const SearchOptions& options) const {
  // A single vector is passed on to search_single_internal, which refuses it on a multi-vector
  // store.
  if (const auto* single = std::get_if<std::span<const float>>(&query)) {
    return search_single_internal(*single, k, options);
  }
  const TokenSpans& tokens = std::get<TokenSpans>(query);
  // Refused here because search_multi_internal uses `muvera_encoder_` without checking it.
  if (!muvera_encoder_) return Fail(ErrorCode::InvalidArgument, kTokenQueryOnRegularStore);
  return search_multi_internal(tokens, k, options);
}

Result<std::vector<SearchResult>> VectorStore::search_single_internal(
    std::span<const float> query, size_t k, const SearchOptions& options) const {
  if (muvera_encoder_) return Fail(ErrorCode::InvalidArgument, kSingleQueryOnMultiVectorStore);
  return search_with_options(query, k, options);
}

Result<std::vector<SearchResult>> VectorStore::search_multi_internal(
    std::span<const TokenSpan> tokens, size_t k, const SearchOptions& options) const {
  // Validation runs before the k == 0 shortcut, so a malformed query fails even when no results
  // are asked for.
  if (tokens.empty()) return Fail(ErrorCode::InvalidArgument, "Cannot search with empty query tokens");
  if (options.filter) return Fail(ErrorCode::InvalidArgument, "Metadata filters are not yet supported for multi-vector search");
  if (options.max_distance) {
    return Fail(ErrorCode::InvalidArgument, "max_distance is not yet supported for multi-vector search");
  }
  const size_t token_dim = muvera_encoder_->token_dimension();
  if (auto lengths = check_token_lengths(tokens, token_dim, "Query token "); !lengths) {
    return std::unexpected(lengths.error());
  }
  if (k == 0) return std::vector<SearchResult>{};
  const Rerank& rerank = options.rerank;
  // With reranking off, only the encoding search runs, with no MaxSim scoring.
  if (rerank.kind == Rerank::Off) return search_multi_approx(tokens, k);
  // Stores with 1 to 5,000 records are scored exhaustively. An empty store takes the rerank path.
  if (records_.len() >= 1 && records_.len() <= kExhaustiveScoringLimit) {
    return search_multi_bruteforce(tokens, k);
  }
  // The caller's factor applies only for Rerank::Factor; any other kind uses 20.
  return search_multi_rerank(tokens, k,
                             rerank.kind == Rerank::Factor ? rerank.factor : kDefaultRerankFactor);
}

size_t VectorStore::multi_vector_ef(size_t fetch) const {
  // For example, fetch 10, ef_search 50 and an encoding of 10240 floats give ef = max(10, 50, 640)
  // = 640.
  return std::max({fetch, hnsw_ef_search_, muvera_encoder_->fde_dimension() / 16});
}

Result<std::vector<SearchResult>> VectorStore::search_multi_approx(
    std::span<const TokenSpan> tokens, size_t k) const {
  const std::vector<float> query = muvera_encoder_->encode_query(tokens);
  auto candidates = knn_search_ef(query, k, multi_vector_ef(k));
  if (!candidates) return std::unexpected(candidates.error());
  return slots_to_search_results(records_, *candidates);
}

Result<std::vector<SearchResult>> VectorStore::search_multi_rerank(
    std::span<const TokenSpan> tokens, size_t k, size_t factor) const {
  // At least k candidates (a factor of 0 still answers), at most one per record slot.
  size_t fetch = 0;
  // On overflow the product saturates to SIZE_MAX so that the clamp below still bounds it.
  if (__builtin_mul_overflow(k, factor, &fetch)) fetch = std::numeric_limits<size_t>::max();
  // With k = 10 and 150 slots, factor 20 gives 200, clamped to 150, and factor 0 gives 0, raised
  // to 10. With only 5 slots the upper bound is still k = 10.
  fetch = std::clamp(fetch, k, std::max<size_t>(k, records_.slot_count()));

  const std::vector<float> query = muvera_encoder_->encode_query(tokens);
  auto candidates = knn_search_ef(query, fetch, multi_vector_ef(fetch));
  if (!candidates) return std::unexpected(candidates.error());

  std::vector<ScoredSlot> scored;
  std::vector<TokenSpans> documents;
  for (const Hit& candidate : *candidates) {
    // Candidates whose slot has no record or no tokens are dropped before scoring, so they never
    // reach the results.
    if (!records_.get_by_slot(candidate.slot)) continue;
    std::optional<TokenSpans> document = tokens_.storage->get_tokens(candidate.slot);
    if (!document) continue;
    scored.push_back({candidate.slot, 0.0f});
    documents.push_back(std::move(*document));
  }
  // Returns one score per document, in the order of `documents`.
  const std::vector<float> scores = maxsim_batch(tokens, documents);
  for (size_t i = 0; i < scored.size(); ++i) scored[i].score = scores[i];
  return best_scored_results(records_, std::move(scored), k);
}

Result<std::vector<SearchResult>> VectorStore::search_multi_bruteforce(
    std::span<const TokenSpan> tokens, size_t k) const {
  // Fails as Internal before any scoring when there is no token storage.
  if (!tokens_.storage) return Fail(ErrorCode::Internal, kNoStorage);
  std::vector<ScoredSlot> scored;
  std::vector<TokenSpans> documents;
  // Visits every live slot; a slot without tokens is skipped.
  records_.for_each_live([&](uint32_t slot, const Record&) {
    std::optional<TokenSpans> document = tokens_.storage->get_tokens(slot);
    if (!document) return;
    scored.push_back({slot, 0.0f});
    documents.push_back(std::move(*document));
  });
  // Scores every collected document against the query, one score per document in collection order.
  const std::vector<float> scores = maxsim_batch_par(tokens, documents);
  for (size_t i = 0; i < scored.size(); ++i) scored[i].score = scores[i];
  // The same top-k selection as reranking, applied to every live scored document.
  return best_scored_results(records_, std::move(scored), k);
}

}  // namespace vesk
