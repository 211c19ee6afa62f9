/*
 * Owns a shared mapping of a file's first bytes. map creates it, moves hand it over and leave the
 * source empty, and reset or destruction unmaps it. advise and sync act on the mapped range.
 */
#include "storage/mapping.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "common/str_cat.h"

namespace vesk {

MappedRegion::MappedRegion(MappedRegion&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept {
  if (this != &other) {
    // Unmaps whatever this region held before it takes over the other's mapping.
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedRegion::~MappedRegion() { reset(); }

void MappedRegion::reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedRegion> MappedRegion::map(const FileHandle& file, size_t length, bool writable) {
  MappedRegion region;
  // A zero-length region maps nothing, because mmap rejects a length of 0; advise then does
  // nothing as well.
  if (length == 0) return region;
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* data = ::mmap(nullptr, length, protection, MAP_SHARED, file.fd(), 0);
  if (data == MAP_FAILED) return std::unexpected(os_error(file.path()));
  region.data_ = static_cast<uint8_t*>(data);
  region.size_ = length;
  return region;
}

Result<void> MappedRegion::advise(int advice) const {
  if (size_ == 0 || ::madvise(data_, size_, advice) == 0) return {};
  return Fail(ErrorCode::Io, str_cat("madvise failed: ", std::strerror(errno)));
}

Result<void> MappedRegion::sync(size_t offset, size_t length) const {
  if (length == 0) return {};
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // msync needs a page-aligned address, so the range starts at the page that holds offset. With
  // 4096-byte pages, offset 5000 and length 100 sync 1004 bytes from 4096.
  const size_t start = offset / page * page;
  if (::msync(data_ + start, offset + length - start, MS_SYNC) != 0) {
    return Fail(ErrorCode::Io, str_cat("msync failed: ", std::strerror(errno)));
  }
  return {};
}

}  // namespace vesk
