// Graphs built by one-by-one inserts are pinned by a digest of every node's lists: the same
// vectors inserted in the same order give the same graph on every build. How the lists are
// computed may change; the lists may not (the digests were taken from the plain heuristic
// pruning every list from scratch).

#include <gtest/gtest.h>

#include "graph_fixtures.h"

namespace vesk {
namespace {

using testing::random_vectors;

uint64_t graph_digest(const HNSWIndex& index) {
  uint64_t hash = 1469598103934665603ULL;
  auto mix = [&hash](uint64_t value) {
    hash ^= value;
    hash *= 1099511628211ULL;
  };
  const NodeStorage& storage = index.storage();
  for (uint32_t node = 0; node < index.len(); ++node) {
    for (size_t layer = 0; layer <= storage.level(node); ++layer) {
      mix(0xFFFFFFFF00000000ULL | (uint64_t{node} << 8) | layer);
      for (uint32_t neighbor : storage.neighbors_at_level(node, layer)) mix(neighbor);
    }
  }
  return hash;
}

TEST(InsertGraphTest, OneByOneInsertsGiveThePinnedGraphs) {
  struct Case {
    Metric metric;
    bool quantized;
    uint64_t digest;
  };
  // SQ8 storage trains at its 256th vector, so its graph spans both kinds of distances.
  const Case cases[] = {{Metric::L2, false, 0xd7770abe36999602ULL},
                        {Metric::Cosine, false, 0x4330c651fed58c39ULL},
                        {Metric::InnerProduct, false, 0x5487aa6e350cdaf7ULL},
                        {Metric::L2, true, 0xfface5a32ea9b88eULL}};
  HNSWParams params;
  params.m = 6;
  params.ef_construction = 40;
  const auto vectors = random_vectors(700, 12, 3);
  for (const Case& c : cases) {
    auto index = HNSWIndex::create(12, params, c.metric, c.quantized).value();
    for (const auto& v : vectors) ASSERT_TRUE(index.insert(v).has_value());
    EXPECT_EQ(graph_digest(index), c.digest) << c.metric.name() << " sq8 " << c.quantized;
  }
}

}  // namespace
}  // namespace vesk
