// Multi-vector stores: creation, document checks (all before anything is written), the refusal
// of single vectors, the query dispatch, and the three searches against MaxSim computed apart
// from the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/str_cat.h"
#include "distance/kernels.h"
#include "vector/metadata/filter_parser.h"
#include "vector/muvera/maxsim.h"
#include "vector/store/vector_store.h"

namespace vesk {
namespace {

using Tokens = std::vector<std::vector<float>>;

// Each coordinate is drawn from a standard normal distribution through the caller's seeded
// generator, so a test's documents and queries are the same on every run.
Tokens random_tokens(std::mt19937& rng, size_t count, size_t dim) {
  std::normal_distribution<float> normal;
  Tokens tokens(count, std::vector<float>(dim));
  for (auto& t : tokens) {
    for (float& v : t) v = normal(rng);
  }
  return tokens;
}

// A small encoding (fde_dim 2 * 4 * 4 = 32) keeps the larger stores cheap to build.
MultiVectorConfig small_config() {
  MultiVectorConfig config;
  config.repetitions = 2;
  config.partition_bits = 2;
  config.d_proj = 4;
  return config;
}

// Builds a multi-vector store for tokens of token_dim floats. A refused config is reported as a
// test failure. The default argument gives the small 32-wide encoding.
VectorStore multi_store(size_t token_dim, MultiVectorConfig config = small_config()) {
  auto store = VectorStore::multi_vector_with(token_dim, config);
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}

// Only the rerank choice is set on the options. A default Rerank leaves the choice to the store,
// which the tests below check against exact MaxSim.
Result<std::vector<SearchResult>> token_search(const VectorStore& store, const Tokens& query,
                                               size_t k, Rerank rerank = {}) {
  SearchOptions options;
  options.rerank = rerank;
  return store.query_with_options(token_spans(query), k, options);
}

// Identifiers of the k documents of best MaxSim, with their scores, computed directly.
using Documents = std::vector<std::pair<std::string, Tokens>>;

// Scores every document by MaxSim against the query and orders them by descending score,
// independently of the store.
std::vector<std::pair<std::string, float>> exact_top_k(const Documents& docs, const Tokens& query,
                                                       size_t k) {
  std::vector<std::pair<std::string, float>> scored;
  for (const auto& [id, tokens] : docs) {
    scored.emplace_back(id, maxsim(token_spans(query), token_spans(tokens)));
  }
  // stable_sort keeps equal scores in the order of docs, so the expected ranking is deterministic
  // even when two documents tie.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // A k larger than the number of documents returns all of them instead of padding the vector.
  scored.resize(std::min(k, scored.size()));
  return scored;
}

// The store reports MaxSim as a negated distance, so negating it again gives a score comparable
// with exact_top_k. For example, a distance of -3.5 becomes 3.5.
std::vector<std::pair<std::string, float>> id_scores(const std::vector<SearchResult>& results) {
  std::vector<std::pair<std::string, float>> out;
  for (const SearchResult& r : results) out.emplace_back(r.id, -r.distance);
  return out;
}

// With the default config and 128-dimension tokens, dimensions() reports the encoded width (2048)
// while the token storage keeps the raw 128. The metric is fixed to inner product.
TEST(MultiVecStoreTest, CreationFixesTheEncodedDimensionAndInnerProduct) {
  const VectorStore store = multi_store(128, MultiVectorConfig{});
  EXPECT_TRUE(store.is_multi_vector());
  EXPECT_EQ(store.dimensions(), 2048u);
  EXPECT_EQ(store.metric(), Metric::InnerProduct);
  EXPECT_EQ(store.multivec_storage()->dimension(), 128u);
  EXPECT_FALSE(VectorStore::with_defaults(4).is_multi_vector());

  // d_proj is the width each token is projected to, so a projection wider than the token itself
  // (129 > 128) is refused at creation. The message names both values.
  MultiVectorConfig too_wide;
  too_wide.d_proj = 129;
  const auto failed = VectorStore::multi_vector_with(128, too_wide);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "d_proj (129) cannot exceed token_dim (128)");
}

// Every refused document must be rejected before anything is written. The slot count and the token
// storage length stay at the single document stored first, and "doc" never becomes visible.
TEST(MultiVecStoreTest, RefusedDocumentsChangeNothing) {
  MultiVectorConfig config = small_config();
  config.max_tokens = 3;
  VectorStore store = multi_store(4, config);
  std::mt19937 rng(1);
  // The first stored document takes slot 0, which store returns.
  ASSERT_EQ(store.store("first", random_tokens(rng, 2, 4), std::nullopt), 0u);

  const struct {
    Tokens tokens;
    std::string message;
  } cases[] = {
      {{}, "Cannot store empty token set"},
      {{{1, 2, 3, 4}, {1, 2, 3}}, "Token 1 has dimension 3 but expected 4"},
      {random_tokens(rng, 4, 4), "Token count 4 exceeds max_tokens 3"},
  };
  for (const auto& c : cases) {
    const auto result = store.store("doc", c.tokens, JsonValue::empty_object());
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    // No refused attempt may take a slot or leave tokens behind.
    EXPECT_EQ(store.records().slot_count(), 1u);
    EXPECT_EQ(store.multivec_storage()->len(), 1u);
    EXPECT_FALSE(store.contains("doc"));
  }
  // "second" gets slot 1, so none of the three refusals consumed a slot number.
  EXPECT_EQ(store.store("second", random_tokens(rng, 3, 4), std::nullopt), 1u);
}

TEST(MultiVecStoreTest, TooManyTokensFailThenTheNextDocumentIsStored) {
  VectorStore store = multi_store(4);
  // No max_tokens is set here, yet 65,536 tokens still fail, and with the overflow message rather
  // than the max_tokens one.
  const Tokens huge(65'536, std::vector<float>{1.0f, -1.0f, 0.5f, 0.0f});
  const auto failed = store.store("huge", huge, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Token count overflow (>65K tokens per doc)");
  // The failure leaves the store empty, so the next document is stored in slot 0.
  EXPECT_EQ(store.len(), 0u);
  EXPECT_EQ(store.store("small", Tokens{{1, 0, 0, 0}}, std::nullopt), 0u);
}

TEST(MultiVecStoreTest, PoolingShrinksDocumentsBeforeTheTokenLimit) {
  MultiVectorConfig config = small_config();
  // Five tokens exceed max_tokens 3, so the store succeeding shows pooling by 2 ran before the
  // limit. The pooled count is only bounded between 1 and 3.
  config.pool_factor = 2;
  config.max_tokens = 3;
  VectorStore store = multi_store(4, config);
  std::mt19937 rng(2);
  ASSERT_TRUE(store.store("pooled", random_tokens(rng, 5, 4), std::nullopt));
  const auto tokens = store.multivec_storage()->get_tokens(0);
  ASSERT_TRUE(tokens);
  EXPECT_GE(tokens->size(), 1u);
  EXPECT_LE(tokens->size(), 3u);
}

// A regular store refuses token documents and token queries, but it accepts a single vector query.
TEST(MultiVecStoreTest, StoreKindsRefuseTheOtherKindOfData) {
  VectorStore regular = VectorStore::with_defaults(4);
  const Tokens tokens = {{1, 0, 0, 0}};
  EXPECT_FALSE(regular.store("a", tokens, std::nullopt));
  ASSERT_TRUE(regular.set("a", {1, 0, 0, 0}, std::nullopt));
  EXPECT_FALSE(token_search(regular, tokens, 1));
  EXPECT_TRUE(regular.query_with_options(std::span<const float>(tokens[0]), 1, {}));

  VectorStore multi = multi_store(4);
  ASSERT_TRUE(multi.store("doc", tokens, JsonValue::empty_object()));
  // This vector has exactly the encoded width, so each refusal below comes from the store kind and
  // not from a size check.
  const std::vector<float> fde_sized(multi.dimensions(), 0.5f);
  EXPECT_FALSE(multi.set("raw", fde_sized, std::nullopt));
  EXPECT_FALSE(multi.set_batch({StoredItem{"raw", fde_sized, JsonValue::empty_object()}}));
  EXPECT_FALSE(multi.update("doc", fde_sized, std::nullopt));
  EXPECT_FALSE(multi.query_with_options(std::span<const float>(fde_sized), 1, {}));
  // None of the four refused writes took a slot.
  EXPECT_EQ(multi.records().slot_count(), 1u);
  // A metadata-only update keeps the slot and its tokens.
  ASSERT_TRUE(multi.update("doc", std::nullopt, JsonValue::object({{"x", JsonValue::integer(1)}})));
  EXPECT_EQ(multi.records().slot_count(), 1u);
  // None of these messages reads as an argument error at the Python boundary.
  for (const std::string& message :
       {multi.set("raw", fde_sized, std::nullopt).error().message(),
        regular.store("a", tokens, std::nullopt).error().message(),
        token_search(regular, tokens, 1).error().message(),
        multi.query_with_options(std::span<const float>(fde_sized), 1, {}).error().message()}) {
    // Each message must avoid all three phrases.
    EXPECT_EQ(message.find("dimension"), std::string::npos) << message;
    EXPECT_EQ(message.find("not found"), std::string::npos) << message;
    EXPECT_EQ(message.find("does not exist"), std::string::npos) << message;
  }
}

// The empty-query check runs before the filter check, as the second case shows by carrying a
// filter and still getting the empty-query message.
TEST(MultiVecStoreTest, QueryChecks) {
  VectorStore store = multi_store(4);
  ASSERT_TRUE(store.store("doc", Tokens{{1, 2, 3, 4}}, std::nullopt));
  // The filter's content is irrelevant, since any filter is refused for multi-vector search.
  const MetadataFilter filter = *parse_filter(JsonValue::object({{"x", JsonValue::integer(1)}}));
  SearchOptions with_filter;
  with_filter.filter = &filter;
  SearchOptions with_max_distance;
  with_max_distance.max_distance = 1.0f;
  const Tokens query = {{1, 0, 0, 0}};
  const struct {
    Tokens query;
    SearchOptions options;
    std::string message;
  } cases[] = {
      {{}, {}, "Cannot search with empty query tokens"},
      {{}, with_filter, "Cannot search with empty query tokens"},
      {query, with_filter, "Metadata filters are not yet supported for multi-vector search"},
      {query, with_max_distance, "max_distance is not yet supported for multi-vector search"},
      {{{1, 0, 0, 0}, {1, 0}}, {}, "Query token 1 has dimension 2 but expected 4"},
  };
  for (const auto& c : cases) {
    const auto result = store.query_with_options(token_spans(c.query), 1, c.options);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
  SearchOptions with_ef;
  with_ef.ef = 1;  // accepted and ignored
  // k = 1 over the single stored document returns one result.
  EXPECT_EQ(store.query_with_options(token_spans(query), 1, with_ef)->size(), 1u);
}

// Three documents: reranking (absent, On or a factor) scores all exactly; Off reports the
// encodings' negated inner product.
TEST(MultiVecStoreTest, SmallStoresAreScoredExactly) {
  // Per the small_config formula, this encoding is 3 * 4 * 5 = 60 wide.
  MultiVectorConfig config;
  config.repetitions = 3;
  config.partition_bits = 2;
  config.d_proj = 5;
  VectorStore store = multi_store(6, config);
  std::mt19937 rng(3);
  Documents docs;
  for (const char* id : {"a", "b", "c"}) {
    docs.emplace_back(id, random_tokens(rng, 4, 6));
    ASSERT_TRUE(store.store(id, docs.back().second, JsonValue::empty_object()));
  }
  const Tokens query = random_tokens(rng, 3, 6);
  // With k = 3, expected is the full exact ranking of all three documents.
  const auto expected = exact_top_k(docs, query, 3);
  // Absent, On and a factor of 2 must all reproduce the exact ids and scores, compared with exact
  // float equality.
  for (Rerank rerank : {Rerank{}, Rerank{Rerank::On, 0}, Rerank{Rerank::Factor, 2}}) {
    const auto results = token_search(store, query, 3, rerank);
    ASSERT_TRUE(results) << results.error().message();
    EXPECT_EQ(id_scores(*results), expected);
  }
  // k = 2 returns the first two entries of the exact ranking.
  EXPECT_EQ(id_scores(*token_search(store, query, 2)),
            (std::vector<std::pair<std::string, float>>{expected[0], expected[1]}));

  // The query is re-encoded with the store's own encoder, so the inner products can be recomputed
  // here and compared with Off's distances.
  const MuveraEncoder& encoder = *store.muvera_encoder();
  const std::vector<float> q = encoder.encode_query(token_spans(query));
  const auto approx = token_search(store, query, 3, Rerank{Rerank::Off, 0});
  ASSERT_TRUE(approx);
  ASSERT_EQ(approx->size(), 3u);
  for (const SearchResult& r : *approx) {
    const auto doc =
        std::find_if(docs.begin(), docs.end(), [&](auto& d) { return d.first == r.id; });
    const std::vector<float> fde = encoder.encode_document(token_spans(doc->second));
    // Exact equality requires each reported distance to be this very negated product of the two
    // encodings.
    EXPECT_EQ(r.distance, -dot_product(q, fde)) << r.id;
  }
}

TEST(MultiVecStoreTest, ReplacedAndDeletedDocumentsAreNotFound) {
  VectorStore store = multi_store(4);
  std::mt19937 rng(4);
  Documents docs;
  for (int i = 0; i < 6; ++i) {
    docs.emplace_back(str_cat("d", i), random_tokens(rng, 3, 4));
    ASSERT_TRUE(store.store(docs.back().first, docs.back().second, std::nullopt));
  }
  // d0 gets new tokens (a new slot), d1 is deleted.
  docs[0].second = random_tokens(rng, 2, 4);
  // After d0..d5 took slots 0..5, the replacement of d0 goes to the new slot 6 rather than reusing
  // slot 0.
  ASSERT_EQ(store.store("d0", docs[0].second, std::nullopt), 6u);
  ASSERT_EQ(store.delete_batch(std::vector<std::string>{"d1"}), 1u);
  docs.erase(docs.begin() + 1);
  // Token storage still holds 7 entries, the replaced and deleted documents included. Searches
  // must therefore skip stale entries by their live state.
  EXPECT_EQ(store.multivec_storage()->len(), 7u);

  const Tokens query = random_tokens(rng, 2, 4);
  // k = 10 over five live documents returns all five, in exact order.
  EXPECT_EQ(id_scores(*token_search(store, query, 10)), exact_top_k(docs, query, 10));
  const auto approx = token_search(store, query, 10, Rerank{Rerank::Off, 0});
  ASSERT_TRUE(approx);
  // Off also returns only the five live documents, never the old d0 tokens or d1.
  EXPECT_EQ(approx->size(), 5u);
  for (const SearchResult& r : *approx) EXPECT_NE(r.id, "d1");
}

// Beyond 5,000 live documents reranking takes the index's candidates; with a factor that asks
// for every document it finds the exact answer, and a factor of 0 still answers k.
TEST(MultiVecStoreTest, LargeStoresRerankIndexCandidates) {
  VectorStore store = multi_store(8);
  std::mt19937 rng(5);
  Documents docs;
  // Deleting one of 5,002 documents leaves 5,001 live ones, just past the 5,000 line. Token counts
  // cycle through 1, 2 and 3.
  for (int i = 0; i < 5'002; ++i) {
    docs.emplace_back(str_cat("d", i), random_tokens(rng, 1 + i % 3, 8));
    ASSERT_TRUE(store.store(docs.back().first, docs.back().second, std::nullopt));
  }
  ASSERT_EQ(store.delete_batch(std::vector<std::string>{docs[17].first}), 1u);
  docs.erase(docs.begin() + 17);
  const Tokens query = random_tokens(rng, 3, 8);
  // A factor of 100,000 times k = 5 asks for 500,000 candidates, more than the 5,001 live
  // documents. Every document is then rescored, so the result equals the exact top 5.
  const auto everything = token_search(store, query, 5, Rerank{Rerank::Factor, 100'000});
  ASSERT_TRUE(everything) << everything.error().message();
  EXPECT_EQ(id_scores(*everything), exact_top_k(docs, query, 5));

  // SIZE_MAX is the largest factor, and its product with k cannot fit in a size_t. Each choice
  // must still return k results. Only exact scores and their order are checked, not that they are
  // the true top 5.
  for (Rerank rerank : {Rerank{}, Rerank{Rerank::Factor, 0}, Rerank{Rerank::Factor, SIZE_MAX}}) {
    const auto results = token_search(store, query, 5, rerank);
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->size(), 5u);
    // Reranked: ascending distance = descending exact MaxSim of each returned document.
    for (size_t i = 0; i < results->size(); ++i) {
      const auto doc = std::find_if(docs.begin(), docs.end(),
                                    [&](auto& d) { return d.first == (*results)[i].id; });
      // Every returned id must be a live document, so the deleted d17 cannot appear.
      ASSERT_NE(doc, docs.end());
      EXPECT_EQ(-(*results)[i].distance, maxsim(token_spans(query), token_spans(doc->second)));
      if (i > 0) {
        // Distances must not decrease from one result to the next.
        EXPECT_LE((*results)[i - 1].distance, (*results)[i].distance);
      }
    }
  }
}

}  // namespace
}  // namespace vesk
