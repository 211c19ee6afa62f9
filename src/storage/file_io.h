// POSIX file plumbing: an owning descriptor, whole reads and writes at an
// offset, syncs and length changes retried on interruption, advisory locking, and the
// write-temporary-then-rename discipline with a directory sync.
//
// Operating-system failures become errors carrying the system's own text and the path involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace vesk {

// An open file descriptor, closed when dropped. Closing releases any flock held through it.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  // Opens with open(2) flags; created files get mode 0666 before the umask.
  static Result<FileHandle> open(const std::string& path, int flags);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  Result<uint64_t> size() const;
  Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> out) const;
  Result<void> write_all_at(uint64_t offset, std::span<const uint8_t> bytes) const;
  Result<void> set_length(uint64_t length) const;
  Result<void> sync() const;
  // Non-blocking exclusive flock, the one file lock of the system: a Busy error ("Database is
  // locked by another process") when someone holds it. The lock belongs to the open file
  // description, so a second lock of the same file fails within one process too.
  Result<void> lock_exclusive() const;
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// The error for the current errno, naming the path.
Error os_error(const std::string& path);

bool path_exists(const std::string& path);
// Renames `from` over `to`, then syncs the directory of `to` (a failing directory sync is ignored:
// the rename itself has happened).
Result<void> rename_durably(const std::string& from, const std::string& to);

// The whole content of the file at `path`, read through one handle opened read-only.
Result<std::vector<uint8_t>> read_whole_file(const std::string& path);

}  // namespace vesk
