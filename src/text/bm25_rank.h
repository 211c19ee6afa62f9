// BM25 ranking of full-text matches, registered as the SQL function
//   vesk_bm25(<table>, scoring)
// where `scoring` holds one '1' or '0' per phrase of the MATCH expression: only phrases marked
// '1' add to the score (compile_text_query marks them).
//
// score(doc) = sum over scoring phrases p present in doc of
//     idf(p) * f * (k1 + 1) / (f + k1 * (1 - b + b * |doc| / avgdl))
// with f the phrase's occurrences in doc, |doc| the document's token count, avgdl the mean over
// all documents, k1 = 1.2, b = 0.75 and idf(p) = ln(1 + (N - n + 0.5) / (n + 0.5)) for N
// documents of which n contain p. This idf never goes negative, so every match scores > 0
// unless it holds no scoring phrase, and larger is better.
#pragma once

#include <sqlite3.h>

#include "common/error.h"

namespace vesk {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

// The full-text extension interface of a connection.
Result<fts5_api*> fts5_api_of(sqlite3* db);

// Registers vesk_bm25 with the full-text extension of `api`.
Result<void> register_bm25_rank(fts5_api* api);

}  // namespace vesk
