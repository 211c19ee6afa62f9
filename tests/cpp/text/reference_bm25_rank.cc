/*
 * Implements vesk_bm25 as an FTS5 auxiliary function. On the first matching row of a query,
 * statistics_of computes one idf per phrase from the number of rows containing that phrase, plus
 * the average document length. It caches these as auxdata so every later row of the same query
 * reuses them. For each row, bm25 counts the instances of each phrase, reads the row's token
 * length, and sums bm25_term over the phrases that are present and marked scoring. Any failure
 * from the extension API is reported as the row's SQL error code.
 */
#include "reference_bm25_rank.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vesk {

namespace {

// Per-query statistics, computed at the first matching row and reused for every other.
struct QueryStatistics {
  std::vector<double> idf;
  std::vector<bool> scoring;
  double average_length = 1.0;
};

// Called by xQueryPhrase once for each row containing the phrase, so the counter ends up as that
// phrase's document frequency.
int count_row(const Fts5ExtensionApi*, Fts5Context*, void* counter) {
  ++*static_cast<int64_t*>(counter);
  return SQLITE_OK;
}

void free_statistics(void* statistics) { delete static_cast<QueryStatistics*>(statistics); }

// The statistics of the current query, or null with the error code in `code`.
QueryStatistics* statistics_of(const Fts5ExtensionApi* api, Fts5Context* fts,
                               std::string_view scoring, int& code) {
  // Auxdata slot 0 is empty only on the first row of a query.
  if (auto* cached = static_cast<QueryStatistics*>(api->xGetAuxdata(fts, 0))) return cached;
  auto statistics = std::make_unique<QueryStatistics>();
  sqlite3_int64 documents = 0, tokens = 0;
  if ((code = api->xRowCount(fts, &documents)) != SQLITE_OK) return nullptr;
  // A column of -1 sums over all columns of the table.
  if ((code = api->xColumnTotalSize(fts, -1, &tokens)) != SQLITE_OK) return nullptr;
  statistics->average_length = bm25_average_length(documents, tokens);
  const int phrases = api->xPhraseCount(fts);
  for (int p = 0; p < phrases; ++p) {
    int64_t containing = 0;
    if ((code = api->xQueryPhrase(fts, p, &containing, count_row)) != SQLITE_OK) return nullptr;
    statistics->idf.push_back(
        bm25_idf(static_cast<double>(documents), static_cast<double>(containing)));
    // A scoring string shorter than the phrase count leaves the remaining phrases non-scoring:
    // "10" with three phrases scores only phrase 0.
    statistics->scoring.push_back(static_cast<size_t>(p) < scoring.size() && scoring[p] == '1');
  }
  if ((code = api->xSetAuxdata(fts, statistics.get(), free_statistics)) != SQLITE_OK) {
    return nullptr;  // SQLite has already freed it
  }
  // From here on the auxdata owns the statistics, and free_statistics deletes them when the query
  // ends.
  return statistics.release();
}

void bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
          sqlite3_value** argv) {
  std::string_view scoring;
  // Without a text argument, scoring stays empty, so no phrase scores and every match gets 0.
  if (argc >= 1 && sqlite3_value_type(argv[0]) == SQLITE_TEXT) {
    scoring = {reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
               static_cast<size_t>(sqlite3_value_bytes(argv[0]))};
  }
  int code = SQLITE_OK;
  QueryStatistics* statistics = statistics_of(api, fts, scoring, code);
  if (!statistics) {
    // Falls back to SQLITE_ERROR so that a missing result is never reported as SQLITE_OK.
    sqlite3_result_error_code(context, code == SQLITE_OK ? SQLITE_ERROR : code);
    return;
  }
  std::vector<int> frequency(statistics->idf.size(), 0);
  int instances = 0;
  if ((code = api->xInstCount(fts, &instances)) != SQLITE_OK) {
    sqlite3_result_error_code(context, code);
    return;
  }
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    // An instance is skipped if xInst fails or returns a phrase outside the statistics.
    if (api->xInst(fts, i, &phrase, &column, &offset) == SQLITE_OK && phrase >= 0 &&
        static_cast<size_t>(phrase) < frequency.size()) {
      ++frequency[phrase];
    }
  }
  int length = 0;
  if ((code = api->xColumnSize(fts, -1, &length)) != SQLITE_OK) {
    sqlite3_result_error_code(context, code);
    return;
  }
  const double norm = bm25_norm(length, statistics->average_length);
  double score = 0.0;
  for (size_t p = 0; p < frequency.size(); ++p) {
    // Phrases absent from this row, or not marked '1', add nothing.
    if (frequency[p] == 0 || !statistics->scoring[p]) continue;
    score += bm25_term(statistics->idf[p], frequency[p], norm);
  }
  sqlite3_result_double(context, score);
}

}  // namespace

Result<void> register_bm25_rank(fts5_api* api) {
  // Registered with no user data and no destructor, under the name the search SQL calls.
  if (api->xCreateFunction(api, "vesk_bm25", nullptr, bm25, nullptr) != SQLITE_OK) {
    return Fail(ErrorCode::Internal, "Text index: cannot register the ranking function");
  }
  return {};
}

}  // namespace vesk
