// BufferedWriter: sequential writes to a file through a buffer (1 MiB unless chosen). The first failure sticks:
// later writes are dropped and finish() reports it, so callers check once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/file_io.h"

namespace vesk {

class BufferedWriter {
 public:
  static constexpr size_t kBufferSize = 1 << 20;

  explicit BufferedWriter(const FileHandle& file, size_t buffer_size = kBufferSize)
      : file_(file), buffer_size_(buffer_size) {
    buffer_.reserve(buffer_size_);
  }

  void put(std::span<const uint8_t> bytes);
  void put_text(std::string_view text) {
    put({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
  void put_u32(uint32_t value);
  void put_u64(uint64_t value);
  // Writes out the buffer; the first error of any write, if one happened.
  Result<void> finish();

 private:
  void flush();

  const FileHandle& file_;
  size_t buffer_size_;
  std::vector<uint8_t> buffer_;
  uint64_t offset_ = 0;
  std::optional<Error> error_;
};

}  // namespace vesk
