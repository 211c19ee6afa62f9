#include "vector/hnsw/node_storage/neighbor_storage.h"

#include <algorithm>

namespace vesk {

NeighborStorage::NeighborStorage(std::span<const uint8_t> levels, size_t max_m0, size_t max_m)
    : max_m0_(max_m0),
      max_m_(max_m),
      level0_ids_(std::make_unique<std::atomic<uint32_t>[]>(levels.size() * max_m0)),
      level0_counts_(std::make_unique<std::atomic<uint32_t>[]>(levels.size())),
      level0_locks_(std::make_unique<std::mutex[]>(levels.size())),
      upper_(levels.size()),
      upper_locks_(std::make_unique<std::mutex[]>(levels.size())) {
  for (size_t n = 0; n < levels.size(); ++n) {
    if (levels[n] == 0) continue;
    upper_[n] = UpperNodeLinks{
        std::make_unique<std::atomic<uint32_t>[]>(size_t{levels[n]} * max_m),
        std::make_unique<std::atomic<uint32_t>[]>(levels[n]), levels[n]};
  }
}

NeighborStorage::List NeighborStorage::list(uint32_t n, size_t layer) const {
  if (layer == 0) {
    return {&level0_ids_[size_t{n} * max_m0_], &level0_counts_[n], max_m0_};
  }
  const auto& upper = upper_[n];
  if (!upper || layer > upper->levels) return {};
  return {&upper->ids[(layer - 1) * max_m_], &upper->counts[layer - 1], max_m_};
}

bool NeighborStorage::has_layer(uint32_t n, size_t layer) const {
  return list(n, layer).ids != nullptr;
}

void NeighborStorage::read(uint32_t n, size_t layer, std::vector<uint32_t>& out) const {
  out.clear();
  const List links = list(n, layer);
  if (links.ids == nullptr) return;
  const size_t count =
      std::min<size_t>(links.count->load(std::memory_order_acquire), links.capacity);
  for (size_t i = 0; i < count; ++i) out.push_back(links.ids[i].load(std::memory_order_relaxed));
}

bool NeighborStorage::contains(uint32_t n, size_t layer, uint32_t id) const {
  const List links = list(n, layer);
  if (links.ids == nullptr) return false;
  const size_t count =
      std::min<size_t>(links.count->load(std::memory_order_acquire), links.capacity);
  for (size_t i = 0; i < count; ++i) {
    if (links.ids[i].load(std::memory_order_relaxed) == id) return true;
  }
  return false;
}

std::mutex& NeighborStorage::lock(uint32_t n, size_t layer) {
  return layer == 0 ? level0_locks_[n] : upper_locks_[n];
}

void NeighborStorage::write(uint32_t n, size_t layer, std::span<const uint32_t> ids) {
  const List links = list(n, layer);
  if (links.ids == nullptr) return;
  const size_t count = std::min(ids.size(), links.capacity);
  for (size_t i = 0; i < count; ++i) links.ids[i].store(ids[i], std::memory_order_relaxed);
  links.count->store(static_cast<uint32_t>(count), std::memory_order_release);
}

std::optional<size_t> NeighborStorage::append(uint32_t n, size_t layer, uint32_t id) {
  const List links = list(n, layer);
  if (links.ids == nullptr) return std::nullopt;
  const size_t count = links.count->load(std::memory_order_relaxed);
  if (count >= links.capacity) return std::nullopt;
  links.ids[count].store(id, std::memory_order_relaxed);
  links.count->store(static_cast<uint32_t>(count + 1), std::memory_order_release);
  return count + 1;
}

}  // namespace vesk
