/*
 * Maps the vectors file read-write and keeps slot s's vector at byte s * dimensions * 4 as
 * little-endian float bits. open maps an existing file at its current size, and create truncates a
 * file and sizes it. ensure_length grows the file and remaps it before writes past the end.
 * write_slot fills a slot through the mapping, and sync_slot flushes just that slot's bytes.
 */
#include "format/vectors_file.h"

#include <bit>
#include <cstring>

#include <fcntl.h>

#include "common/str_cat.h"
#include "storage/little_endian.h"

namespace vesk {

Result<VectorsFile> VectorsFile::open(const std::string& path) {
  auto file = FileHandle::open(path, O_RDWR);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  auto mapping = MappedRegion::map(*file, *size, true);
  if (!mapping) return std::unexpected(mapping.error());
  return VectorsFile(std::move(*file), std::move(*mapping));
}

Result<VectorsFile> VectorsFile::create(const std::string& path, uint64_t length) {
  auto file = FileHandle::open(path, O_RDWR | O_CREAT | O_TRUNC);
  if (!file) return std::unexpected(file.error());
  if (auto sized = file->set_length(length); !sized) return std::unexpected(sized.error());
  auto mapping = MappedRegion::map(*file, length, true);
  if (!mapping) return std::unexpected(mapping.error());
  return VectorsFile(std::move(*file), std::move(*mapping));
}

// Returns early when both the file and the mapping already cover length. Otherwise it grows a
// short file and remaps to the larger of the old size and length. For example, with a 4096-byte
// file, a 2048-byte mapping and length 3000, the file is kept and the whole 4096 bytes are
// remapped.
Result<void> VectorsFile::ensure_length(uint64_t length) {
  auto size = file_.size();
  if (!size) return std::unexpected(size.error());
  if (*size >= length && mapping_.size() >= length) return {};
  if (*size < length) {
    if (auto grown = file_.set_length(length); !grown) return grown;
  }
  mapping_.reset();
  auto mapping = MappedRegion::map(file_, std::max(*size, length), true);
  if (!mapping) return std::unexpected(mapping.error());
  mapping_ = std::move(*mapping);
  return {};
}

Result<void> VectorsFile::write_slot(uint32_t slot, size_t dimensions,
                                     std::span<const float> vector) {
  const size_t width = dimensions * 4;
  const size_t offset = size_t{slot} * width;
  // For example, with 3 dimensions the width is 12, so slot 10 starts at byte 120 and needs a
  // mapping of at least 132 bytes.
  if (offset + width > mapping_.size()) {
    return Fail(ErrorCode::Internal, str_cat("Slot ", slot, " lies beyond the vectors file"));
  }
  std::span<uint8_t> out = mapping_.writable_bytes().subspan(offset, width);
  // A vector of the wrong length zeroes the slot. The loader treats an all-zero slot as unwritten
  // unless an identifier refers to it.
  if (vector.size() != dimensions) {
    std::memset(out.data(), 0, width);
    return {};
  }
  for (size_t i = 0; i < dimensions; ++i) {
    store_le<uint32_t>(out, 4 * i, std::bit_cast<uint32_t>(vector[i]));
  }
  return {};
}

Result<void> VectorsFile::sync_slot(uint32_t slot, size_t dimensions) const {
  // Flushes only the slot's own range: offset slot * dimensions * 4, length dimensions * 4.
  return mapping_.sync(size_t{slot} * dimensions * 4, dimensions * 4);
}

}  // namespace vesk
