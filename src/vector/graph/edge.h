// The values that the edge store takes and hands out.
//
// An edge is directed and typed, identified by (from_id, to_id, edge_type); at most one edge
// exists per triple. Endpoints are plain identifier texts: nothing ties them to records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"

namespace vesk {

enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

struct Edge {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 1.0f;
  std::optional<JsonValue> metadata;

  friend bool operator==(const Edge&, const Edge&) = default;
};

// The identity of an edge, without its weight and metadata.
struct EdgeKey {
  std::string from_id;
  std::string to_id;
  std::string edge_type;

  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

// A node reached by a breadth-first traversal, its depth (1 for direct neighbours) and the edge
// through which it was first discovered.
struct TraversalHit {
  std::string id;
  size_t depth = 0;
  Edge edge;
};

struct Subgraph {
  std::vector<std::string> node_ids;
  std::vector<Edge> edges;
};

// An edge of a NumberedSubgraph: its ends by position in the subgraph's node list, its type by
// the store's type number.
struct NumberedEdge {
  uint32_t from = 0;
  uint32_t to = 0;
  uint32_t type = 0;
  float weight = 1.0f;
  std::optional<JsonValue> metadata;
};

// A Subgraph in node numbers (valid for its store only), with the names of all type numbers of
// its store.
struct NumberedSubgraph {
  std::vector<uint32_t> nodes;
  std::vector<NumberedEdge> edges;
  std::vector<std::string> type_names;
};

}  // namespace vesk
