// NodeNames: one Python str per node number of a database's edge store, made on first use and
// handed out again, so that a traversal reaching 100,000 nodes answers with a list of shared
// objects instead of 100,000 new ones.
//
// The cache belongs to one numbering of node names (EdgeStore::numbering): a lookup in a store
// of another numbering (a rebuilt or reloaded one, which may number its names differently)
// finds every node missing, and filling it drops the old strs first, so a stale object is never
// handed out and no per-node check is needed. Used only with the interpreter lock held. The
// lookup runs under the store lock and makes no Python object; the strs and the list are made
// after it, so the store lock is never held while Python code (a collection's finalizers) might
// run.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vector/graph/edge_store.h"

namespace vesk::py {

namespace nb = nanobind;

class NodeNames {
 public:
  // Node numbers matched to the cache, with the names of those that had no entry.
  struct Lookup {
    uint64_t numbering = 0;
    std::vector<uint32_t> nodes;
    std::vector<std::pair<uint32_t, std::string>> missing;
  };

  NodeNames() = default;
  NodeNames(const NodeNames&) = delete;
  NodeNames& operator=(const NodeNames&) = delete;
  ~NodeNames();

  // Under the store lock.
  Lookup look_up(const EdgeStore& edges, std::vector<uint32_t> nodes) const;
  // After it: makes the missing strs, after which str() answers for every node of the lookup.
  void fill(const Lookup& lookup);
  // A node's str (borrowed) after fill.
  PyObject* str(uint32_t node) const { return strs_[node]; }
  // fill, then the list of the nodes' strs, in order.
  nb::object list(const Lookup& lookup);

 private:
  void clear();

  uint64_t numbering_ = 0;       // the numbering of strs_; 0 (no store's) while it is empty
  std::vector<PyObject*> strs_;  // owned references by node number; null where none was made
};

}  // namespace vesk::py
