// MappedRegion: a shared memory mapping of a whole file, unmapped when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "storage/file_io.h"

namespace vesk {

class MappedRegion {
 public:
  MappedRegion() = default;
  MappedRegion(MappedRegion&& other) noexcept;
  MappedRegion& operator=(MappedRegion&& other) noexcept;
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  ~MappedRegion();

  // Maps the first `length` bytes of the file (nothing is mapped for length 0).
  static Result<MappedRegion> map(const FileHandle& file, size_t length, bool writable);

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  std::span<uint8_t> writable_bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // madvise(2) over the whole mapping with `advice` (an MADV_ constant).
  Result<void> advise(int advice) const;
  // Writes the pages holding [offset, offset + length) back to the file (msync).
  Result<void> sync(size_t offset, size_t length) const;
  void reset();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vesk
