// The ranking function of the reference engine (reference_text_index.h): BM25 of full-text
// matches, registered as the SQL function
//   vesk_bm25(<table>, scoring)
// where `scoring` holds one '1' or '0' per phrase of the MATCH expression: only phrases marked
// '1' add to the score (compile_text_query marks them).
// The score is BM25 as bm25.h defines it. Its idf never goes negative, so every match scores
// > 0 unless it holds no scoring phrase, and larger is better.
#pragma once

#include <sqlite3.h>

#include "common/error.h"
#include "text/bm25.h"

namespace vesk {

// Registers vesk_bm25 with the full-text extension of `api`.
Result<void> register_bm25_rank(fts5_api* api);

}  // namespace vesk
