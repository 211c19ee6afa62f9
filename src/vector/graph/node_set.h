// NodeSet: a set of node numbers of one edge store, one bit per node, empty at first. Small
// enough for the visited set of a traversal to stay in the fastest cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

class NodeSet {
 public:
  explicit NodeSet(size_t nodes) : words_((nodes + 63) / 64) {}

  bool contains(uint32_t node) const { return (words_[node / 64] >> (node % 64)) & 1; }
  // Adds `node`; returns 1 if it was new, 0 if it was in already, without a branch.
  size_t insert(uint32_t node) {
    uint64_t& word = words_[node / 64];
    const uint64_t bit = uint64_t{1} << (node % 64);
    const size_t added = (word & bit) == 0;
    word |= bit;
    return added;
  }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace vesk
