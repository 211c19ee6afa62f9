// The parallel builder's concurrent neighbour lists: capacities, lists that outgrow their
// node's block, replacement, upper levels, and appends from several threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "vector/hnsw/node_storage/neighbor_storage.h"

namespace vesk {
namespace {

// Consecutive ids from first, e.g. ids_from(1000, 3) gives {1000, 1001, 1002}.
std::vector<uint32_t> ids_from(uint32_t first, size_t count) {
  std::vector<uint32_t> ids(count);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// Wraps the out-parameter read so lists compare directly.
std::vector<uint32_t> read(const NeighborStorage& storage, uint32_t n, size_t layer) {
  std::vector<uint32_t> out;
  storage.read(n, layer, out);
  return out;
}

TEST(NeighborStorageTest, Level0ListsGrowToTheirCapacityAndNoFurther) {
  const std::vector<uint8_t> levels = {0, 0, 0};
  // The second argument is the level-0 capacity (512 appends fit, the 513th fails) and the third
  // the upper-level capacity, 4 in the next test.
  NeighborStorage storage(levels, 512, 128);
  // append returns the list's new length, and a value that tests false once the list is full.
  for (uint32_t id = 0; id < 512; ++id) ASSERT_EQ(storage.append(1, 0, id), id + 1);
  EXPECT_FALSE(storage.append(1, 0, 999));
  EXPECT_EQ(read(storage, 1, 0), ids_from(0, 512));
  EXPECT_TRUE(storage.contains(1, 0, 511));
  EXPECT_FALSE(storage.contains(1, 0, 999));
  // The neighbours' lists stay apart.
  EXPECT_TRUE(read(storage, 0, 0).empty());
  EXPECT_TRUE(read(storage, 2, 0).empty());

  // Replacing by a shorter list, then growing again, reuses the room already linked.
  storage.write(1, 0, ids_from(1000, 3));
  EXPECT_EQ(read(storage, 1, 0), ids_from(1000, 3));
  for (uint32_t id = 1003; id < 1200; ++id) ASSERT_TRUE(storage.append(1, 0, id));
  EXPECT_EQ(read(storage, 1, 0), ids_from(1000, 200));

  // A replacement longer than the capacity keeps its first ids.
  storage.write(2, 0, ids_from(0, 600));
  EXPECT_EQ(read(storage, 2, 0), ids_from(0, 512));
}

TEST(NeighborStorageTest, UpperListsExistOnlyUpToTheNodesLevel) {
  // Node 0 has lists on levels 0 to 2, node 1 only on level 0.
  const std::vector<uint8_t> levels = {2, 0};
  NeighborStorage storage(levels, 64, 4);
  EXPECT_TRUE(storage.has_layer(0, 2));
  EXPECT_FALSE(storage.has_layer(0, 3));
  EXPECT_FALSE(storage.has_layer(1, 1));
  EXPECT_TRUE(storage.has_layer(1, 0));
  // Appends to a level the node lacks fail, and writes there are dropped.
  EXPECT_FALSE(storage.append(1, 1, 7));
  storage.write(1, 1, ids_from(0, 2));
  EXPECT_TRUE(read(storage, 1, 1).empty());

  for (uint32_t id = 0; id < 4; ++id) ASSERT_TRUE(storage.append(0, 2, id));
  EXPECT_FALSE(storage.append(0, 2, 4));
  // Writing level 1 leaves level 2's list untouched.
  storage.write(0, 1, ids_from(10, 3));
  EXPECT_EQ(read(storage, 0, 2), ids_from(0, 4));
  EXPECT_EQ(read(storage, 0, 1), ids_from(10, 3));
}

TEST(NeighborStorageTest, ConcurrentAppendsUnderTheLockAreAllKept) {
  const std::vector<uint8_t> levels = {0};
  NeighborStorage storage(levels, 512, 128);
  constexpr uint32_t kPerThread = 200;
  auto writer = [&](uint32_t first) {
    for (uint32_t id = first; id < first + kPerThread; ++id) {
      // Each append takes the list's lock; the reader below reads without it, and every id it sees
      // must be one a writer appended.
      std::lock_guard guard(storage.lock(0, 0));
      storage.append(0, 0, id);
    }
  };
  auto reader = [&] {
    std::vector<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
      storage.read(0, 0, seen);
      for (uint32_t id : seen) ASSERT_LT(id, 2 * kPerThread);
    }
  };
  // Two writers of 200 ids each stay within the 512 capacity, so after joining the sorted list
  // must be exactly 0 to 399, with no append lost.
  std::thread a(writer, 0), b(writer, kPerThread), c(reader);
  a.join();
  b.join();
  c.join();
  std::vector<uint32_t> all = read(storage, 0, 0);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, ids_from(0, 2 * kPerThread));
}

}  // namespace
}  // namespace vesk
