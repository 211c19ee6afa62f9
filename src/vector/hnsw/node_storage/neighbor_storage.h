// NeighborStorage: the neighbour lists of a graph under parallel construction.
//
// Every list has a fixed capacity (level 0: `max_m0` ids per node; each upper level of a node:
// `max_m`), leaving room beyond the final list sizes so reverse links can be appended without
// pruning each time. Nodes have upper-level slots only for their own levels 1 .. level.
//
// A level-0 list lives in one 64-byte aligned block per node - its count, then the first
// kInlineIds ids - and continues, when it grows beyond them, in chunks allocated on demand and
// chained from the block. Most lists stay within the block, so the slack costs memory only where
// it is used, and a reader finds the count and the first ids in the same cache lines.
//
// Writers of a list hold that node's lock for the layer (level 0: one lock per node; upper
// levels: one lock per node for all of its levels) and publish the count with a release store
// after the ids (and after linking any new chunk). Readers take no lock: they load the count
// (acquire) and then min(count, capacity) ids, so they may see a slightly stale list but never an
// id that was not written. Chunks are handed out from slabs and released only with the storage;
// slabs rather than one allocation per chunk, so that the memory goes back to the system with
// the storage instead of staying behind in the allocator of the pool thread that asked for it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vesk {

class NeighborStorage {
 public:
  // Slots for nodes with the given levels: `max_m0` ids at level 0, `max_m` per upper level.
  NeighborStorage(std::span<const uint8_t> levels, size_t max_m0, size_t max_m);

  size_t capacity(size_t layer) const { return layer == 0 ? max_m0_ : max_m_; }
  // Whether node n has slots for `layer`.
  bool has_layer(uint32_t n, size_t layer) const;

  // Calls fn(id) for node n's current ids at `layer`, in list order, until fn returns true;
  // returns whether it did.
  template <class Fn>
  bool find_if(uint32_t n, size_t layer, Fn&& fn) const;
  // Replaces `out` by node n's current ids at `layer` (empty without slots there).
  void read(uint32_t n, size_t layer, std::vector<uint32_t>& out) const;
  bool contains(uint32_t n, size_t layer, uint32_t id) const {
    return find_if(n, layer, [id](uint32_t x) { return x == id; });
  }
  // Hints the load of node n's level-0 block, ahead of a find_if there.
  void prefetch_level0(uint32_t n) const { prefetch_block(&level0_[n]); }

  // The lock a writer of node n's list at `layer` must hold.
  std::mutex& lock(uint32_t n, size_t layer);
  // Writer side, lock held. Replaces the list by the first `capacity` of `ids`; does nothing
  // without slots.
  void write(uint32_t n, size_t layer, std::span<const uint32_t> ids);
  // Writer side, lock held. Appends `id` and returns the new count, or nothing when the list is
  // full or node n has no slots at `layer`.
  std::optional<size_t> append(uint32_t n, size_t layer, uint32_t id);

 private:
  static constexpr size_t kBlockBytes = 256;
  struct Chunk;
  struct alignas(64) Level0Block {
    static constexpr size_t kInlineIds =
        (kBlockBytes - sizeof(std::atomic<uint32_t>) - sizeof(std::atomic<Chunk*>)) /
        sizeof(std::atomic<uint32_t>) - 1;
    std::atomic<uint32_t> count;
    std::atomic<Chunk*> overflow;  // ids kInlineIds and beyond
    std::atomic<uint32_t> ids[kInlineIds];
  };
  struct Chunk {
    static constexpr size_t kIds = (kBlockBytes - sizeof(std::atomic<Chunk*>)) /
                                   sizeof(std::atomic<uint32_t>);
    std::atomic<Chunk*> next{nullptr};
    std::atomic<uint32_t> ids[kIds] = {};
  };
  struct UpperNodeLinks {
    std::unique_ptr<std::atomic<uint32_t>[]> ids;     // level l >= 1 at (l - 1) * max_m
    std::unique_ptr<std::atomic<uint32_t>[]> counts;  // one per upper level
    uint8_t levels;
  };
  struct UpperList {
    std::atomic<uint32_t>* ids = nullptr;  // null: no slots
    std::atomic<uint32_t>* count = nullptr;
  };

  static void prefetch_block(const void* block) {
    const auto* bytes = static_cast<const char*>(block);
    for (size_t offset = 0; offset < kBlockBytes; offset += 64) __builtin_prefetch(bytes + offset);
  }
  UpperList upper_list(uint32_t n, size_t layer) const;
  Chunk* new_chunk();
  // Writer side, for a list node n has: its count, and slot `position` (below the capacity) of
  // it, linking new chunks when a level-0 list reaches beyond those it has.
  std::atomic<uint32_t>& count_of(uint32_t n, size_t layer);
  std::atomic<uint32_t>& slot_for_write(uint32_t n, size_t layer, size_t position);

  size_t max_m0_;
  size_t max_m_;
  std::unique_ptr<Level0Block[]> level0_;
  std::unique_ptr<std::mutex[]> level0_locks_;
  std::vector<std::optional<UpperNodeLinks>> upper_;
  std::unique_ptr<std::mutex[]> upper_locks_;
  std::mutex slab_lock_;
  std::vector<std::unique_ptr<Chunk[]>> slabs_;
  size_t chunks_left_in_slab_ = 0;
};

template <class Fn>
bool NeighborStorage::find_if(uint32_t n, size_t layer, Fn&& fn) const {
  if (layer != 0) {
    const UpperList links = upper_list(n, layer);
    if (links.ids == nullptr) return false;
    const size_t count = std::min<size_t>(links.count->load(std::memory_order_acquire), max_m_);
    for (size_t i = 0; i < count; ++i) {
      if (fn(links.ids[i].load(std::memory_order_relaxed))) return true;
    }
    return false;
  }
  const Level0Block& block = level0_[n];
  const size_t count = std::min<size_t>(block.count.load(std::memory_order_acquire), max_m0_);
  const size_t inline_count = std::min(count, Level0Block::kInlineIds);
  const Chunk* first_chunk = block.overflow.load(std::memory_order_relaxed);
  // The first chunk loads while the inline ids are read.
  if (count > inline_count) prefetch_block(first_chunk);
  for (size_t i = 0; i < inline_count; ++i) {
    if (fn(block.ids[i].load(std::memory_order_relaxed))) return true;
  }
  // Every chunk a reader needs was linked before the count it loaded was published.
  size_t remaining = count - inline_count;
  for (const Chunk* chunk = first_chunk; remaining > 0;
       chunk = chunk->next.load(std::memory_order_relaxed)) {
    const size_t here = std::min(remaining, Chunk::kIds);
    for (size_t i = 0; i < here; ++i) {
      if (fn(chunk->ids[i].load(std::memory_order_relaxed))) return true;
    }
    remaining -= here;
  }
  return false;
}

}  // namespace vesk
