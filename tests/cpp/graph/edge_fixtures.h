// Small helpers for building and reading edge stores in tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vector/graph/edge_store.h"

namespace vesk::testing {

inline Edge edge(std::string from, std::string to, std::string type = "r", float weight = 1.0f,
                 std::optional<JsonValue> metadata = std::nullopt) {
  return Edge{std::move(from), std::move(to), std::move(type), weight, std::move(metadata)};
}

// "from>to:type" for each edge, in order.
inline std::vector<std::string> names(const std::vector<Edge>& edges) {
  std::vector<std::string> out;
  for (const Edge& e : edges) out.push_back(e.from_id + ">" + e.to_id + ":" + e.edge_type);
  return out;
}

inline std::vector<std::string> names(const std::vector<EdgeKey>& keys) {
  std::vector<std::string> out;
  for (const EdgeKey& k : keys) out.push_back(k.from_id + ">" + k.to_id + ":" + k.edge_type);
  return out;
}

// A store holding the given "from>to" edges of type r, in order.
inline EdgeStore store_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  EdgeStore store;
  for (const auto& [from, to] : pairs) store.add_edge(edge(from, to));
  return store;
}

}  // namespace vesk::testing
