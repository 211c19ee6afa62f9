// StorageBacking: the bytes that hold a graph's node records.
//
// Either Owned - a zero-initialised buffer aligned to 64 bytes that this object allocates, grows
// and releases; a large one is aligned to 2 MiB and offered to the kernel for transparent huge
// pages, since searches read its records in an order no page-sized TLB covers - or ReadOnly - records that live in memory owned elsewhere (a read-only file
// mapping), kept alive by a shared owner handle. Records are addressed as base + id * node_size
// in both cases, so readers never care which one they have. Growing or writing ReadOnly backing
// is a fatal internal error.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace vesk {

// Releases an owned buffer with the alignment it was allocated with.
struct AlignedFree {
  std::align_val_t alignment{64};
  void operator()(std::byte* p) const;
};

class StorageBacking {
 public:
  // Owned backing with capacity 0.
  StorageBacking() = default;
  // ReadOnly backing over `capacity` records of `node_size` bytes at `records`, which must be
  // 64-byte aligned and stay valid while `owner` is held.
  static StorageBacking read_only(std::shared_ptr<const void> owner, const std::byte* records,
                                  size_t capacity, size_t node_size);

  // A moved-from backing is empty Owned backing with capacity 0.
  StorageBacking(StorageBacking&& other) noexcept { *this = std::move(other); }
  StorageBacking& operator=(StorageBacking&& other) noexcept;

  bool is_owned() const { return !read_only_; }
  size_t capacity() const { return capacity_; }
  const std::byte* data() const { return view_; }
  std::byte* mutable_data();

  // Owned backing holding a copy of the first `len` records of this one, either kind, with room
  // for exactly those.
  StorageBacking owned_copy(size_t len, size_t node_size) const;
  // Owned only: makes room for at least one record past `len` (64 records first, then double),
  // keeping the first `len` records.
  void grow(size_t len, size_t node_size);
  // Owned only: room for at least `capacity` records, allocated exactly, keeping the first `len`.
  void reserve(size_t len, size_t node_size, size_t capacity);
  // Owned backing drops the room past its first `len` records; ReadOnly backing is left alone.
  void shrink_to_fit(size_t len, size_t node_size);
  // Bytes held: capacity * node_size for both kinds.
  size_t bytes(size_t node_size) const { return capacity_ * node_size; }

 private:
  // Moves the first `len` records into a new buffer of `new_capacity` records, zeroed beyond them.
  void reallocate(size_t len, size_t node_size, size_t new_capacity);

  std::unique_ptr<std::byte, AlignedFree> owned_;
  std::shared_ptr<const void> owner_;  // keeps ReadOnly records alive
  bool read_only_ = false;
  const std::byte* view_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace vesk
