// The settings a store takes when nothing configures them.
//
// Every layer that needs one of these defaults - the graph parameters, the segment
// configuration, the database file header, the store and its options, the Python module - reads
// it from here, so that the layers cannot disagree. Stored settings always win over these
// values: changing one changes new stores only, never what an existing file reads back as.
#pragma once

#include <cstddef>

namespace vesk {

// HNSW neighbours per node above level 0 (level 0 allows twice as many).
inline constexpr size_t kDefaultM = 16;
// Candidate-list size while inserting into a graph.
inline constexpr size_t kDefaultEfConstruction = 100;
// Candidate-list size of a search that does not ask for its own.
inline constexpr size_t kDefaultEfSearch = 100;
// Candidates fetched per wanted result before quantized results are rescored.
inline constexpr float kDefaultOversample = 3.0f;
// Share of tombstoned slots above which a flush compacts first.
inline constexpr float kDefaultAutoCompactThreshold = 0.25f;
// Vectors per full-precision mutable segment.
inline constexpr size_t kDefaultSegmentCapacity = 100'000;
// The text index writer's memory budget, in units of 1,000,000 bytes.
inline constexpr size_t kDefaultTextWriterBufferMb = 50;

}  // namespace vesk
