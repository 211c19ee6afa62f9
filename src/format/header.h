// VeskHeader: the first 4,096 bytes of the database file.
//
// Layout (little-endian): "VESK", version 1.0 (u16, u16), dimensions u32, count u64,
// quantization u8, metric u8, 2 zero bytes, hnsw_m, hnsw_ef_construction, hnsw_ef_search (u32
// each), 4 zero bytes, entry_point u64, zeros to 4,096 bytes. Reading is lenient where the
// stored value has no meaning to this build: unknown quantization codes read as F32, unknown
// metric bytes as L2, and the version fields are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/defaults.h"
#include "common/error.h"
#include "distance/metric.h"

namespace vesk {

inline constexpr size_t kHeaderSize = 4096;

enum class QuantizationCode : uint8_t { F32 = 0, Sq8 = 1, RaBitQ = 2, RaBitQ4 = 3, Pq = 4 };

struct VeskHeader {
  uint16_t version_major = 1;
  uint16_t version_minor = 0;
  uint32_t dimensions = 0;
  uint64_t count = 0;
  QuantizationCode quantization = QuantizationCode::F32;
  Metric metric = Metric::L2;
  uint32_t hnsw_m = kDefaultM;
  uint32_t hnsw_ef_construction = kDefaultEfConstruction;
  uint32_t hnsw_ef_search = kDefaultEfSearch;
  uint64_t entry_point = 0;

  friend bool operator==(const VeskHeader&, const VeskHeader&) = default;
};

std::array<uint8_t, kHeaderSize> encode_header(const VeskHeader& header);
// Fails with "Invalid magic bytes" unless `bytes` (at least kHeaderSize long) starts with "VESK".
Result<VeskHeader> decode_header(std::span<const uint8_t> bytes);

}  // namespace vesk
