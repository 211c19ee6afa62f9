/*
 * Opens the lock file, creating it if needed, takes an exclusive non-blocking flock on it and
 * keeps the descriptor. Moving hands the descriptor over, and closing it releases the lock.
 */
#include "text/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/str_cat.h"

namespace vesk {

Result<DirectoryLock> DirectoryLock::acquire(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Fail(str_cat("Failed to open lock file ", lock_path, ": ", std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    // EWOULDBLOCK means another open description already holds the lock, so it gets its own
    // message apart from other failures.
    if (error == EWOULDBLOCK) {
      return Fail(str_cat("Text index is locked by another writer: ", lock_path));
    }
    return Fail(str_cat("Failed to lock ", lock_path, ": ", std::strerror(error)));
  }
  return DirectoryLock(fd);
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    // Closing the descriptor this object holds releases its lock before it takes over the other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace vesk
