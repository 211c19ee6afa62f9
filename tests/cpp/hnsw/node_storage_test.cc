// Node records: layout numbers, growth, neighbour lists, upper levels, vectors and the
// read-only backing.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

#include "vector/hnsw/node_storage/node_storage.h"

namespace vesk {
namespace {

// One expected layout per case; with M=16 the layer-0 list holds 32 ids, and 4 + 32 * 4 = 132 puts
// every vector at the same offset whatever its width.
struct LayoutCase {
  bool sq8;
  size_t dimensions;
  size_t vector_offset;
  size_t metadata_offset;
  size_t node_size;
};

TEST(NodeLayoutTest, OffsetsAndRecordSize) {
  // Full precision stores 4 bytes per dimension and SQ8 one, so 128 floats end at 132 + 512 = 644
  // while 3 codes end at 135; in each case the record size is the next multiple of 64 at or above
  // the metadata offset plus 5 (slot and level), e.g. 644 + 5 = 649 rounds up to 704.
  const LayoutCase cases[] = {
      {false, 128, 132, 644, 704},
      {false, 3, 132, 144, 192},
      {true, 3, 132, 135, 192},
      {true, 128, 132, 260, 320},
  };
  for (const auto& c : cases) {
    const NodeLayout layout =
        c.sq8 ? NodeLayout::sq8(c.dimensions, 16) : NodeLayout::full_precision(c.dimensions, 16);
    EXPECT_EQ(layout.vector_offset, c.vector_offset) << c.dimensions;
    EXPECT_EQ(layout.metadata_offset, c.metadata_offset) << c.dimensions;
    EXPECT_EQ(layout.node_size, c.node_size) << c.dimensions;
    // The layer-0 limit is twice the M passed in, and the upper-layer limit equals it.
    EXPECT_EQ(layout.max_neighbors, 32u);
    EXPECT_EQ(layout.max_neighbors_upper, 16u);
  }
}

TEST(NodeStorageTest, RecordBytesFollowTheLayout) {
  // Node 0 is allocated first so that the checked record is the second one, found at offset
  // node_size(), and node 0 is left without a vector.
  NodeStorage storage = NodeStorage::create(3, 16);
  storage.allocate_node();
  const uint32_t n = storage.allocate_node();
  ASSERT_TRUE(storage.set_vector(n, std::vector<float>{1.0f, 2.0f, 3.0f}).has_value());
  storage.set_slot(n, 0xA1B2C3D4u);
  storage.set_level(n, 3);
  const uint32_t ids[] = {7, 9};
  storage.set_neighbors(n, ids);

  // Reads raw bytes at the offsets the layout test gives for 3 dimensions: count at 0, ids from 4,
  // vector at 132, slot at the metadata offset 144 and the level byte right after it.
  const std::byte* record = storage.as_bytes().data() + storage.node_size();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(storage.data()) % 64, 0u);
  uint16_t count;
  uint32_t first, second, slot;
  float vector[3];
  std::memcpy(&count, record, 2);
  std::memcpy(&first, record + 4, 4);
  std::memcpy(&second, record + 8, 4);
  std::memcpy(vector, record + 132, 12);
  std::memcpy(&slot, record + 144, 4);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(second, 9u);
  EXPECT_EQ(vector[2], 3.0f);
  EXPECT_EQ(slot, 0xA1B2C3D4u);
  EXPECT_EQ(static_cast<uint8_t>(record[148]), 3);
  // Everything past the level byte up to the 192-byte record size must be zero padding.
  for (size_t i = 149; i < 192; ++i) EXPECT_EQ(static_cast<uint8_t>(record[i]), 0) << i;
  // The stored norm is the squared length, 1 + 4 + 9 = 14; node 0, allocated but never given a
  // vector, reads 0.
  EXPECT_EQ(storage.norms()[n], 14.0f);
  EXPECT_EQ(storage.norms()[0], 0.0f);
}

TEST(NodeStorageTest, GrowthKeepsEarlierRecords) {
  NodeStorage storage = NodeStorage::create(4, 4);
  EXPECT_EQ(storage.capacity(), 0u);
  for (uint32_t i = 0; i < 64; ++i) {
    ASSERT_EQ(storage.allocate_node(), i);
    storage.set_slot(i, 1000 + i);
    const float v[] = {float(i), 0, 0, 1};
    ASSERT_TRUE(storage.set_vector(i, v).has_value());
  }
  // Capacity goes from 0 to 64, then doubles to 128 at the 65th allocation; the loop below shows
  // that records written before the growth keep their slot and vector.
  EXPECT_EQ(storage.capacity(), 64u);
  EXPECT_EQ(storage.allocate_node(), 64u);
  EXPECT_EQ(storage.capacity(), 128u);
  for (uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(storage.slot(i), 1000 + i);
    EXPECT_EQ(storage.vector(i)[0], float(i));
  }
  // Usage counts every record of the full capacity, not only the 65 allocated, plus one float for
  // each of the 64 vectors set; node 64 has none.
  EXPECT_EQ(storage.memory_usage(), 128 * storage.node_size() + 64 * sizeof(float));
}

TEST(NodeStorageTest, NeighbourListsAtEveryLevel) {
  // With M=2 the layer-0 list takes 4 ids and each upper list takes 2.
  NodeStorage storage = NodeStorage::create(2, 2);
  storage.allocate_node();
  const std::vector<uint32_t> full = {1, 2, 3, 4};
  storage.set_neighbors(0, full);
  EXPECT_EQ(std::vector<uint32_t>(storage.neighbors(0).begin(), storage.neighbors(0).end()), full);

  storage.allocate_upper_levels(0, 1);
  // Reading a level the node has not allocated gives an empty list rather than failing.
  EXPECT_TRUE(storage.neighbors_at_level(0, 3).empty());
  storage.allocate_upper_levels(0, 3);
  // Asking for fewer levels after more is accepted, and level 3 can still be set and read below.
  storage.allocate_upper_levels(0, 2);
  const uint32_t upper[] = {5, 6};
  storage.set_neighbors_at_level(0, 3, upper);
  EXPECT_EQ(storage.neighbors_at_level(0, 3).size(), 2u);
  EXPECT_TRUE(storage.neighbors_at_level(0, 2).empty());
  EXPECT_TRUE(storage.neighbors_at_level(0, 4).empty());
  // Setting a list above the allocated levels extends them.
  storage.set_neighbors_at_level(0, 5, upper);
  EXPECT_EQ(storage.neighbors_at_level(0, 5)[1], 6u);
}

TEST(NodeStorageDeathTest, ViolatedInvariantsAreFatal) {
  NodeStorage storage = NodeStorage::create(2, 2);
  storage.allocate_node();
  const std::vector<uint32_t> too_many = {1, 2, 3, 4, 5};
  // 5 ids exceed the layer-0 limit of 2 * M = 4, which is fatal rather than a returned error.
  EXPECT_DEATH(storage.set_neighbors(0, too_many), "Too many neighbors: 5 > 4");
  // Only node 0 exists, so id 1 is one past the end.
  EXPECT_DEATH(storage.slot(1), "Node ID 1 out of bounds \\(len=1\\)");
  // Codes exist only in SQ8 storage and a float view only in full-precision storage; each
  // wrong-mode read dies.
  EXPECT_DEATH(storage.quantized_vector(0), "only available in SQ8 mode");
  NodeStorage sq8 = NodeStorage::create_sq8(2, 2);
  sq8.allocate_node();
  EXPECT_DEATH(sq8.vector(0), "get_vector_ref not supported for SQ8");
}

TEST(NodeStorageTest, SetVectorChecksTheDimension) {
  NodeStorage storage = NodeStorage::create(3, 2);
  storage.allocate_node();
  // A wrong dimension, unlike the invariants above, comes back as an error value.
  const auto result = storage.set_vector(0, std::vector<float>{1.0f});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Vector dimension mismatch");
}

TEST(NodeStorageTest, UntrainedSq8KeepsExactVectorsAndZeroCodes) {
  NodeStorage storage = NodeStorage::create_sq8(3, 2);
  for (int i = 0; i < 2; ++i) {
    const uint32_t n = storage.allocate_node();
    const float v[] = {0.25f * i, -1.5f, 3.0f};
    ASSERT_TRUE(storage.set_vector(n, v).has_value());
  }
  EXPECT_FALSE(storage.sq8_trained());
  // Before training, SQ8 storage returns the vector exactly as given, and its code bytes are all
  // zero.
  EXPECT_EQ(*storage.get_dequantized(1), (std::vector<float>{0.25f, -1.5f, 3.0f}));
  for (uint8_t code : storage.quantized_vector(1)) EXPECT_EQ(code, 0);
}

TEST(StorageBackingTest, ReadOnlyRecordsAreReadableButNotWritable) {
  // Two 64-byte records in a buffer aligned to 64; the deleter must use the same aligned operator
  // delete as the aligned new.
  auto buffer = std::shared_ptr<std::byte>(
      static_cast<std::byte*>(::operator new(2 * 64, std::align_val_t{64})),
      [](std::byte* p) { ::operator delete(p, std::align_val_t{64}); });
  std::memset(buffer.get(), 0, 128);
  // Marks the first byte of the second record so the read-only view can be checked to expose this
  // same memory.
  buffer.get()[64] = std::byte{42};
  StorageBacking backing = StorageBacking::read_only(buffer, buffer.get(), 2, 64);
  EXPECT_FALSE(backing.is_owned());
  EXPECT_EQ(backing.data()[64], std::byte{42});
  // 2 records of 64 bytes give 128.
  EXPECT_EQ(backing.bytes(64), 128u);
  EXPECT_DEATH(backing.mutable_data(), "Cannot mutate mmap-backed storage");
  EXPECT_DEATH(backing.grow(2, 64), "Cannot grow mmap-backed storage");
}

}  // namespace
}  // namespace vesk
