/*
 * Implements lists that readers scan without locks. The constructor sizes one level-0 block per
 * node, plus upper-level arrays only for nodes with levels. Writers, holding the mutex from
 * lock(), fill slots through slot_for_write and then publish the count with a release store.
 * Level-0 lists longer than the block continue in chunks, which new_chunk carves from slabs under
 * slab_lock_.
 */
#include "vector/hnsw/node_storage/neighbor_storage.h"


namespace vesk {

NeighborStorage::NeighborStorage(std::span<const uint8_t> levels, size_t max_m0, size_t max_m)
    : max_m0_(max_m0),
      max_m_(max_m),
      level0_(std::make_unique<Level0Block[]>(levels.size())),
      level0_locks_(std::make_unique<std::mutex[]>(levels.size())),
      upper_(levels.size()),
      upper_locks_(std::make_unique<std::mutex[]>(levels.size())) {
  // Both types are exactly 256 bytes, so prefetch_block covers one of either. For a block that is
  // 4 bytes of count, 4 of padding, an 8-byte pointer and 60 inline ids; for a chunk, an 8-byte
  // pointer and 62 ids.
  static_assert(sizeof(Level0Block) == kBlockBytes && sizeof(Chunk) == kBlockBytes);
  for (size_t n = 0; n < levels.size(); ++n) {
    // Level-0 nodes leave upper_[n] empty, so upper_list reports no slots for them.
    if (levels[n] == 0) continue;
    upper_[n] = UpperNodeLinks{
        std::make_unique<std::atomic<uint32_t>[]>(size_t{levels[n]} * max_m),
        std::make_unique<std::atomic<uint32_t>[]>(levels[n]), levels[n]};
  }
}

NeighborStorage::Chunk* NeighborStorage::new_chunk() {
  constexpr size_t kChunksPerSlab = 1024;
  std::lock_guard guard(slab_lock_);
  if (chunks_left_in_slab_ == 0) {
    slabs_.push_back(std::make_unique<Chunk[]>(kChunksPerSlab));
    chunks_left_in_slab_ = kChunksPerSlab;
  }
  // The post-decrement gives slot 1024 minus the chunks left before the call. The first call after
  // a new slab returns element 0 and leaves 1023.
  return &slabs_.back()[kChunksPerSlab - chunks_left_in_slab_--];
}

NeighborStorage::UpperList NeighborStorage::upper_list(uint32_t n, size_t layer) const {
  const auto& upper = upper_[n];
  // This is only reached with layer >= 1. A node's own highest level is included, and higher
  // layers yield null slots.
  if (!upper || layer > upper->levels) return {};
  return {&upper->ids[(layer - 1) * max_m_], &upper->counts[layer - 1]};
}

bool NeighborStorage::has_layer(uint32_t n, size_t layer) const {
  // Every node has level-0 slots.
  return layer == 0 || upper_list(n, layer).ids != nullptr;
}

void NeighborStorage::read(uint32_t n, size_t layer, std::vector<uint32_t>& out) const {
  out.clear();
  // The visitor always returns false, so every current id is collected.
  find_if(n, layer, [&out](uint32_t id) {
    out.push_back(id);
    return false;
  });
}

std::mutex& NeighborStorage::lock(uint32_t n, size_t layer) {
  // All upper levels of a node share one mutex, so writers of two of its levels serialize.
  return layer == 0 ? level0_locks_[n] : upper_locks_[n];
}

std::atomic<uint32_t>& NeighborStorage::count_of(uint32_t n, size_t layer) {
  return layer == 0 ? level0_[n].count : *upper_list(n, layer).count;
}

std::atomic<uint32_t>& NeighborStorage::slot_for_write(uint32_t n, size_t layer, size_t position) {
  if (layer != 0) return upper_list(n, layer).ids[position];
  Level0Block& block = level0_[n];
  if (position < Level0Block::kInlineIds) return block.ids[position];
  std::atomic<Chunk*>* link = &block.overflow;
  // Walks the chunk chain, linking missing chunks. For example, position 130 gives offset 70,
  // which is past the first chunk's 62 ids, and so lands at index 8 of the second chunk.
  for (size_t offset = position - Level0Block::kInlineIds;; offset -= Chunk::kIds) {
    Chunk* chunk = link->load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new_chunk();
      // A relaxed store is enough here: readers reach this chunk only through a count published
      // later with release.
      link->store(chunk, std::memory_order_relaxed);
    }
    if (offset < Chunk::kIds) return chunk->ids[offset];
    link = &chunk->next;
  }
}

void NeighborStorage::write(uint32_t n, size_t layer, std::span<const uint32_t> ids) {
  if (!has_layer(n, layer)) return;
  // Ids beyond the level's capacity are dropped silently.
  const size_t count = std::min(ids.size(), capacity(layer));
  for (size_t i = 0; i < count; ++i) {
    slot_for_write(n, layer, i).store(ids[i], std::memory_order_relaxed);
  }
  // The release store comes after every id, so a reader that acquires this count sees all of them.
  count_of(n, layer).store(static_cast<uint32_t>(count), std::memory_order_release);
}

std::optional<size_t> NeighborStorage::append(uint32_t n, size_t layer, uint32_t id) {
  if (!has_layer(n, layer)) return std::nullopt;
  std::atomic<uint32_t>& counter = count_of(n, layer);
  const size_t count = counter.load(std::memory_order_relaxed);
  // A full list is left unchanged and reported as nullopt.
  if (count >= capacity(layer)) return std::nullopt;
  slot_for_write(n, layer, count).store(id, std::memory_order_relaxed);
  counter.store(static_cast<uint32_t>(count + 1), std::memory_order_release);
  return count + 1;
}

}  // namespace vesk
