// SearchOptions: the per-call settings of a search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vesk {

// Multi-vector reranking choice; only multi-vector stores look at it.
struct Rerank {
  enum Kind : uint8_t { Off, On, Factor };
  Kind kind = On;
  size_t factor = 0;  // with Factor
};

class MetadataFilter;

struct SearchOptions {
  std::optional<size_t> ef;            // search width; the store's ef_search when absent
  const MetadataFilter* filter = nullptr;  // owned by the caller, shared by a batch's queries
  std::optional<float> max_distance;   // keep results at most this far (NaN distances never)
  Rerank rerank;
};

}  // namespace vesk
