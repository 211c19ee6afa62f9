/*
 * Wraps POSIX calls for FileHandle and the free helpers. Every system call goes through
 * retry_interrupted so that a signal does not surface as a failure, and failures become Io errors
 * from os_error that name the path. FileHandle owns one descriptor, with -1 meaning none, and
 * hands it over on move. Reads and writes loop until the whole span is done.
 */
#include "storage/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/str_cat.h"

namespace vesk {

namespace {

// Repeats the call while it fails with EINTR. Any other result is returned, including other
// failures with errno intact.
template <class Call>
auto retry_interrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

void sync_directory_of(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, which stands for the current directory.
  if (parent.empty()) parent = ".";
  const int fd = retry_interrupted([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY); });
  // Failures here are silent, since the caller has no error to report.
  if (fd < 0) return;
  retry_interrupted([&] { return ::fsync(fd); });
  ::close(fd);
}

}  // namespace

// Reads errno, so it must run right after the failing call, before anything else can change errno.
Error os_error(const std::string& path) {
  return Error(ErrorCode::Io, str_cat(std::strerror(errno), " (os error ", errno, "): ", path));
}

// The moved-from handle gets -1, so its destructor closes nothing.
FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed first, so assignment does not leak it.
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileHandle::~FileHandle() { close(); }

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<FileHandle> FileHandle::open(const std::string& path, int flags) {
  // O_CLOEXEC keeps the descriptor from passing to programs started by exec.
  const int fd = retry_interrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, 0666); });
  if (fd < 0) return std::unexpected(os_error(path));
  return FileHandle(fd, path);
}

Result<uint64_t> FileHandle::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(path_));
  return static_cast<uint64_t>(st.st_size);
}

Result<void> FileHandle::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  // pread may return fewer bytes than asked, so the loop resumes at offset + done.
  while (done < out.size()) {
    const ssize_t n = retry_interrupted([&] {
      return ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) return std::unexpected(os_error(path_));
    // A zero return means the file ended before the span was filled, which is reported as
    // Corruption rather than Io.
    if (n == 0) {
      return Fail(ErrorCode::Corruption, str_cat("Unexpected end of file reading ", out.size(),
                                                 " bytes at ", offset, ": ", path_));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> FileHandle::write_all_at(uint64_t offset, std::span<const uint8_t> bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = retry_interrupted([&] {
      return ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                      static_cast<off_t>(offset + done));
    });
    if (n < 0) return std::unexpected(os_error(path_));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> FileHandle::set_length(uint64_t length) const {
  if (retry_interrupted([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) != 0) {
    return std::unexpected(os_error(path_));
  }
  return {};
}

Result<void> FileHandle::sync() const {
  if (retry_interrupted([&] { return ::fsync(fd_); }) != 0) return std::unexpected(os_error(path_));
  return {};
}

Result<void> FileHandle::lock_exclusive() const {
  if (retry_interrupted([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) == 0) return {};
  if (errno == EWOULDBLOCK) return Fail(ErrorCode::Busy, "Database is locked by another process");
  return std::unexpected(os_error(path_));
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> rename_durably(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(to));
  sync_directory_of(to);
  return {};
}

Result<std::vector<uint8_t>> read_whole_file(const std::string& path) {
  auto file = FileHandle::open(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  // The buffer is sized from fstat, so a file that shrinks before the read fails in read_exact_at.
  std::vector<uint8_t> bytes(*size);
  if (auto read = file->read_exact_at(0, bytes); !read) return std::unexpected(read.error());
  return bytes;
}

}  // namespace vesk
