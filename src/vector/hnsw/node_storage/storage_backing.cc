/*
 * Holds the byte area for node records. It is either an owned, aligned heap buffer that can grow,
 * shrink and be written, or a read-only view into memory kept alive by a shared owner. Owned
 * buffers grow by doubling from 64 records, and every reallocation copies the kept records and
 * zero-fills the rest. Buffers of 16 MiB and more are aligned to 2 MiB and hinted for huge pages.
 * Writing to or growing a read-only view is a fatal internal error; owned_copy gives a writable
 * copy.
 */
#include "vector/hnsw/node_storage/storage_backing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "vector/hnsw/internal_error.h"
#include "vector/hnsw/node_storage/node_layout.h"

namespace vesk {

namespace {

constexpr std::align_val_t kAlignment{NodeLayout::kRecordAlignment};
constexpr size_t kInitialCapacity = 64;
constexpr size_t kHugePageBytes = size_t{2} << 20;
// Below this, the rounding to whole huge pages would cost more than the lookups save.
constexpr size_t kHugePageThreshold = 8 * kHugePageBytes;

// An uninitialised buffer of `bytes` (> 0) and the alignment it was allocated with.
std::pair<std::byte*, std::align_val_t> new_buffer(size_t bytes) {
  // Rounding example: 20 MiB + 1 byte rounds up to 22 MiB at 2 MiB alignment. Smaller buffers keep
  // the 64-byte record alignment.
  if (bytes < kHugePageThreshold) {
    return {static_cast<std::byte*>(::operator new(bytes, kAlignment)), kAlignment};
  }
  const size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  constexpr std::align_val_t huge{kHugePageBytes};
  auto* p = static_cast<std::byte*>(::operator new(rounded, huge));
  // Only a hint: without huge pages the buffer works the same with small ones.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  return {p, huge};
}

}  // namespace

// Aligned operator new must be paired with the aligned delete of the same alignment, which is why
// each buffer carries its own alignment.
void AlignedFree::operator()(std::byte* p) const {
  ::operator delete(p, alignment);
}

StorageBacking StorageBacking::read_only(std::shared_ptr<const void> owner,
                                         const std::byte* records, size_t capacity,
                                         size_t node_size) {
  // Both the base address and the record size must be multiples of 64, so every record starts
  // aligned.
  if (reinterpret_cast<uintptr_t>(records) % NodeLayout::kRecordAlignment != 0 ||
      node_size % NodeLayout::kRecordAlignment != 0) {
    fatal_internal_error("Read-only node records must be 64-byte aligned");
  }
  StorageBacking backing;
  backing.owner_ = std::move(owner);
  backing.read_only_ = true;
  backing.view_ = records;
  backing.capacity_ = capacity;
  return backing;
}

StorageBacking& StorageBacking::operator=(StorageBacking&& other) noexcept {
  owned_ = std::move(other.owned_);
  owner_ = std::move(other.owner_);
  // The source is left as an empty owned backing with no view and capacity 0.
  read_only_ = std::exchange(other.read_only_, false);
  view_ = std::exchange(other.view_, nullptr);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

std::byte* StorageBacking::mutable_data() {
  if (!is_owned()) fatal_internal_error("Cannot mutate mmap-backed storage");
  return owned_.get();
}

StorageBacking StorageBacking::owned_copy(size_t len, size_t node_size) const {
  StorageBacking copy;
  copy.reallocate(0, node_size, len);
  // The copy reads from view_, so the source may be owned or mapped.
  if (len > 0) std::memcpy(copy.owned_.get(), view_, len * node_size);
  return copy;
}

void StorageBacking::grow(size_t len, size_t node_size) {
  reallocate(len, node_size, capacity_ == 0 ? kInitialCapacity : capacity_ * 2);
}

void StorageBacking::reserve(size_t len, size_t node_size, size_t capacity) {
  if (capacity > capacity_) reallocate(len, node_size, capacity);
}

void StorageBacking::shrink_to_fit(size_t len, size_t node_size) {
  // A read-only view is left unchanged. With len 0 the buffer is freed and capacity becomes 0.
  if (is_owned() && len < capacity_) reallocate(len, node_size, len);
}

void StorageBacking::reallocate(size_t len, size_t node_size, size_t new_capacity) {
  if (!is_owned()) fatal_internal_error("Cannot grow mmap-backed storage");
  // The limit keeps new_capacity * node_size from overflowing and keeps the byte count at least 63
  // bytes below the largest ptrdiff_t.
  const size_t limit =
      static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()) - (NodeLayout::kRecordAlignment - 1);
  if (node_size != 0 && new_capacity > limit / node_size) {
    fatal_internal_error("Node storage layout overflow");
  }
  const size_t new_bytes = new_capacity * node_size;
  std::unique_ptr<std::byte, AlignedFree> buffer;
  if (new_bytes > 0) {
    const auto [p, alignment] = new_buffer(new_bytes);
    buffer = std::unique_ptr<std::byte, AlignedFree>(p, AlignedFree{alignment});
    // The kept records, then zeros: each byte is written once.
    const size_t kept_bytes = std::min(len * node_size, new_bytes);
    if (kept_bytes > 0) std::memcpy(p, owned_.get(), kept_bytes);
    // The zeroed tail means a fresh record starts with a neighbour count of 0 and all other fields
    // zero.
    std::memset(p + kept_bytes, 0, new_bytes - kept_bytes);
  }
  // Replacing owned_ frees the old buffer after its records were copied, and view_ then points at
  // the new buffer.
  owned_ = std::move(buffer);
  view_ = owned_.get();
  capacity_ = new_capacity;
}

}  // namespace vesk
