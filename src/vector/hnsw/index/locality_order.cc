/*
 * Returns old_of_new by walking neighbour lists breadth-first from the entry point, then appending
 * the nodes it did not reach in id order. A missing or out-of-range entry point gives the
 * identity.
 */
#include "vector/hnsw/index/locality_order.h"

#include <numeric>

namespace vesk {

std::vector<uint32_t> locality_order(const NodeStorage& storage,
                                     std::optional<uint32_t> entry_point) {
  const size_t count = storage.len();
  std::vector<uint32_t> order;
  order.reserve(count);
  if (!entry_point || *entry_point >= count) {
    order.resize(count);
    std::iota(order.begin(), order.end(), 0u);
    return order;
  }
  std::vector<bool> taken(count, false);
  auto take = [&](uint32_t n) {
    if (n < count && !taken[n]) {
      taken[n] = true;
      order.push_back(n);
    }
  };
  take(*entry_point);
  // order is also the queue: take appends while next reads, so each node taken is expanded exactly
  // once, in the order taken.
  for (size_t next = 0; next < order.size(); ++next) {
    for (const uint32_t n : storage.neighbors(order[next])) take(n);
  }
  for (uint32_t n = 0; n < count; ++n) take(n);
  return order;
}

}  // namespace vesk
