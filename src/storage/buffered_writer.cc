/*
 * Collects small writes in a buffer and writes each full buffer at a running file offset. The
 * offset advances even for dropped writes, and the first failure is kept in error_ until finish().
 */
#include "storage/buffered_writer.h"

#include "storage/little_endian.h"

namespace vesk {

void BufferedWriter::flush() {
  if (!error_ && !buffer_.empty()) {
    if (auto written = file_.write_all_at(offset_, buffer_); !written) error_ = written.error();
  }
  offset_ += buffer_.size();
  buffer_.clear();
}

void BufferedWriter::put(std::span<const uint8_t> bytes) {
  // The buffer is flushed first whenever a write would overflow it, so a large direct write never
  // overtakes bytes still in the buffer.
  if (buffer_.size() + bytes.size() > buffer_size_) flush();
  if (bytes.size() >= buffer_size_) {
    if (!error_) {
      if (auto written = file_.write_all_at(offset_, bytes); !written) error_ = written.error();
    }
    offset_ += bytes.size();
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void BufferedWriter::put_u32(uint32_t value) {
  std::array<uint8_t, 4> bytes;
  store_le<uint32_t>(bytes, 0, value);
  put(bytes);
}

void BufferedWriter::put_u64(uint64_t value) {
  std::array<uint8_t, 8> bytes;
  store_le<uint64_t>(bytes, 0, value);
  put(bytes);
}

Result<void> BufferedWriter::finish() {
  flush();
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace vesk
