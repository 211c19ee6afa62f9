// NeighborStorage: the neighbour lists of a graph under parallel construction.
//
// Every list has fixed capacity slots (level 0: `max_m0` per node; each upper level of a node:
// `max_m`), leaving room beyond the final list sizes so reverse links can be appended without
// pruning each time. Nodes have upper-level slots only for their own levels 1 .. level.
//
// Writers of a list hold that node's lock for the layer (level 0: one lock per node; upper
// levels: one lock per node for all of its levels) and publish the count with a release store
// after the ids. Readers take no lock: they load the count (acquire) and then min(count,
// capacity) ids, so they may see a slightly stale list but never an id that was not written.
#pragma once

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

  // Replaces `out` by node n's current ids at `layer` (empty without slots there).
  void read(uint32_t n, size_t layer, std::vector<uint32_t>& out) const;
  bool contains(uint32_t n, size_t layer, uint32_t id) const;

  // The lock a writer of node n's list at `layer` must hold.
  std::mutex& lock(uint32_t n, size_t layer);
  // Writer side, lock held. Replaces the list by the first `capacity` of `ids`; does nothing
  // without slots.
  void write(uint32_t n, size_t layer, std::span<const uint32_t> ids);
  // Writer side, lock held. Appends `id` and returns the new count, or nothing when the list is
  // full or node n has no slots at `layer`.
  std::optional<size_t> append(uint32_t n, size_t layer, uint32_t id);

 private:
  struct UpperNodeLinks {
    std::unique_ptr<std::atomic<uint32_t>[]> ids;     // level l >= 1 at (l - 1) * max_m
    std::unique_ptr<std::atomic<uint32_t>[]> counts;  // one per upper level
    uint8_t levels;
  };
  struct List {
    std::atomic<uint32_t>* ids = nullptr;  // null: no slots
    std::atomic<uint32_t>* count = nullptr;
    size_t capacity = 0;
  };

  List list(uint32_t n, size_t layer) const;

  size_t max_m0_;
  size_t max_m_;
  std::unique_ptr<std::atomic<uint32_t>[]> level0_ids_;
  std::unique_ptr<std::atomic<uint32_t>[]> level0_counts_;
  std::unique_ptr<std::mutex[]> level0_locks_;
  std::vector<std::optional<UpperNodeLinks>> upper_;
  std::unique_ptr<std::mutex[]> upper_locks_;
};

}  // namespace vesk
