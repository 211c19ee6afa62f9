// Result rows and placement of a store's full-text search.
#pragma once

#include <string>

#include "common/json_value.h"
#include "text/rank_fusion.h"

namespace vesk {

// The message of every text operation on a store without a text index.
inline constexpr const char* kTextSearchNotEnabled =
    "Text search not enabled. Call enable_text_search() first.";

// One fused hybrid result: identifier, fused score and the record's metadata (an empty object
// when the record has none or no longer exists).
struct HybridRow {
  std::string id;
  float score;
  JsonValue metadata;
};

struct HybridSubscoreRow {
  HybridResult result;
  JsonValue metadata;
};

// The two rankings a hybrid search fuses, best first.
struct HybridCandidates {
  RankedList vector_list;  // (identifier, distance)
  RankedList text_list;    // (identifier, BM25 score)
};

}  // namespace vesk
