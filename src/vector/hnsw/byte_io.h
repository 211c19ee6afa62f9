// ByteReader and ByteWriter: little-endian fixed-width values in byte buffers (segment files).
//
// ByteReader reads an untrusted slice.
// The position advances with every successful read; a read that would pass the end of the slice
// fails with "Data too short: need {n} bytes at position {p}, have {len}" and leaves the position
// unchanged. Byte strings are views into the slice, so a count read from the data is checked
// against the bytes that remain before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/hnsw/error.h"
#include "vesk/little_endian.h"

namespace vesk {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return position_; }
  size_t remaining() const { return bytes_.size() - position_; }

  HNSWResult<uint8_t> read_u8();
  HNSWResult<uint16_t> read_u16();
  HNSWResult<uint32_t> read_u32();
  HNSWResult<uint64_t> read_u64();
  HNSWResult<float> read_f32();
  HNSWResult<std::span<const uint8_t>> read_bytes(size_t count);
  // Advances over `count` bytes that carry nothing (padding).
  HNSWResult<void> skip(size_t count);

 private:
  template <class T>
  HNSWResult<T> read_le();

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

class ByteWriter {
 public:
  void u8(uint8_t value) { bytes_.push_back(value); }
  void u16(uint16_t value) { put(value); }
  void u32(uint32_t value) { put(value); }
  void u64(uint64_t value) { put(value); }
  void f32(float value);
  void bytes(std::span<const uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  template <class T>
  void put(T value) {
    const size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    store_le<T>(bytes_, at, value);
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace vesk
