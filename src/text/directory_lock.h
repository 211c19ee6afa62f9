// DirectoryLock: an exclusive advisory lock on a file, held for the life of the object.
//
// The lock belongs to the open file description, so a second lock on the same file fails
// whether it comes from another process or from this one.
#pragma once

#include <string>

#include "common/error.h"

namespace vesk {

class DirectoryLock {
 public:
  // Creates `lock_path` if missing and locks it without waiting.
  static Result<DirectoryLock> acquire(const std::string& lock_path);

  DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vesk
