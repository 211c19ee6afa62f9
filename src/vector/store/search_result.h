// SearchResult: one hit of a search - identifier, reported distance, and metadata (an empty
// object when the record has none). Searches return them in ascending distance.
#pragma once

#include <string>

#include "common/json_value.h"

namespace vesk {

struct SearchResult {
  SearchResult(std::string id, float distance, JsonValue metadata)
      : id(std::move(id)), distance(distance), metadata(std::move(metadata)) {}

  std::string id;
  float distance;
  JsonValue metadata;
};

}  // namespace vesk
