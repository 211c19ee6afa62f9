// Record: one stored version of an identifier - its vector (a full-precision copy kept apart from
// any index) and optional metadata. Absent metadata differs from a stored JSON null.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"

namespace vesk {

struct Record {
  Record(std::string id, std::vector<float> vector, std::optional<JsonValue> metadata)
      : id(std::move(id)), vector(std::move(vector)), metadata(std::move(metadata)) {}

  std::string id;
  std::vector<float> vector;
  std::optional<JsonValue> metadata;
};

}  // namespace vesk
