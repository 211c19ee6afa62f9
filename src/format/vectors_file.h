// VectorsFile: the raw vectors of a store by slot (P + ".vecs"), through a shared writable
// mapping.
//
// Slot s holds D little-endian floats at bytes s*D*4 .. (s+1)*D*4 - 1; a slot without a live
// vector is all zeros. The file only grows: ensure_length extends it (and remaps) when shorter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "storage/file_io.h"
#include "storage/mapping.h"

namespace vesk {

class VectorsFile {
 public:
  // Opens an existing vectors file read-write and maps it when it is not empty.
  static Result<VectorsFile> open(const std::string& path);
  // Creates or truncates the file, sets it to `length` bytes and maps it.
  static Result<VectorsFile> create(const std::string& path, uint64_t length);

  // Grows the file to `length` bytes when it is shorter, and remaps it.
  Result<void> ensure_length(uint64_t length);
  // Writes the vector of `slot` (zeros when `vector` is empty) into the mapping; the file must
  // already hold the slot.
  Result<void> write_slot(uint32_t slot, size_t dimensions, std::span<const float> vector);
  // msync of one slot's bytes, or of the whole mapping.
  Result<void> sync_slot(uint32_t slot, size_t dimensions) const;
  Result<void> sync_all() const { return mapping_.sync(0, mapping_.size()); }
  Result<void> fsync() const { return file_.sync(); }

  std::span<const uint8_t> bytes() const { return mapping_.bytes(); }
  const std::string& path() const { return file_.path(); }

 private:
  VectorsFile(FileHandle file, MappedRegion mapping)
      : file_(std::move(file)), mapping_(std::move(mapping)) {}

  FileHandle file_;
  MappedRegion mapping_;
};

}  // namespace vesk
