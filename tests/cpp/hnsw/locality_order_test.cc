// Renumbering a graph for locality moves every node with its vector, level, slot, lists and
// norms: the renumbered graph is the same graph under other ids, answers every search alike and
// keeps growing.

#include <gtest/gtest.h>

#include <algorithm>

#include "graph_fixtures.h"
#include "vector/hnsw/index/locality_order.h"

namespace vesk {
namespace {

using testing::random_vectors;

std::vector<uint32_t> mapped(std::span<const uint32_t> ids, std::span<const uint32_t> new_of_old) {
  std::vector<uint32_t> out;
  for (uint32_t id : ids) out.push_back(new_of_old[id]);
  return out;
}

TEST(LocalityOrderTest, RenumberedGraphIsTheSameGraphUnderNewIds) {
  struct Case {
    Metric metric;
    bool quantized;
  };
  // SQ8 storage trains at its 256th vector, so 400 nodes renumber codes, norms and code sums.
  const Case cases[] = {{Metric::L2, false},
                        {Metric::Cosine, false},
                        {Metric::InnerProduct, false},
                        {Metric::L2, true}};
  HNSWParams params;
  params.m = 6;
  params.ef_construction = 40;
  const auto vectors = random_vectors(400, 12, 5);
  const auto queries = random_vectors(20, 12, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.metric.name()) + (c.quantized ? " sq8" : ""));
    auto index = HNSWIndex::create(12, params, c.metric, c.quantized).value();
    for (const auto& v : vectors) ASSERT_TRUE(index.insert(v).has_value());
    for (uint32_t n = 0; n < index.len(); ++n) index.set_slot(n, 5000 + n);
    const HNSWIndex before = index.owned_copy();

    const std::vector<uint32_t> order = index.renumber_for_locality();
    ASSERT_EQ(order.size(), index.len());
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(order[0], before.entry_point().value());
    EXPECT_EQ(index.entry_point(), 0u);
    std::vector<uint32_t> new_of_old(order.size());
    for (uint32_t j = 0; j < order.size(); ++j) new_of_old[order[j]] = j;

    const NodeStorage& now = index.storage();
    const NodeStorage& old = before.storage();
    for (uint32_t j = 0; j < index.len(); ++j) {
      const uint32_t o = order[j];
      ASSERT_EQ(now.slot(j), old.slot(o));
      ASSERT_EQ(now.level(j), old.level(o));
      for (size_t layer = 0; layer <= now.level(j); ++layer) {
        const auto ids = now.neighbors_at_level(j, layer);
        ASSERT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()),
                  mapped(old.neighbors_at_level(o, layer), new_of_old));
      }
      if (c.quantized) {
        const auto a = now.quantized_vector(j), b = old.quantized_vector(o);
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
        ASSERT_EQ(now.sq8_sums()[j], old.sq8_sums()[o]);
        ASSERT_EQ(now.norms()[j], old.norms()[o]);
      } else {
        const auto a = now.vector(j), b = old.vector(o);
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
      }
    }
    for (const auto& q : queries) {
      const auto a = index.search(q, 10, 30).value(), b = before.search(q, 10, 30).value();
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].slot, b[i].slot);
        EXPECT_EQ(a[i].distance, b[i].distance);
      }
    }
    // The renumbered graph keeps taking inserts (an inner product does not rank a vector
    // nearest to itself, so that metric only inserts).
    const std::vector<float> extra(12, 0.25f);
    const uint32_t node = index.insert(extra).value();
    EXPECT_EQ(node, before.len());
    if (c.metric == Metric::InnerProduct) continue;
    const auto hits = index.search(extra, 1, 30).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].slot, node);
  }
}

}  // namespace
}  // namespace vesk
