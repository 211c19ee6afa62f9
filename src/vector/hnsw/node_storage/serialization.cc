// NodeStorage in segment files: records used in place from a mapping, and the auxiliary block.
//
// Auxiliary block layout (integers little-endian, counts u64):
//   u8 storage mode (1 SQ8 codes, 0 f32), u8 trained, u8 params present [f32 scale, f32 offset],
//   norms (count, f32 each), code sums (count, i32 each),
//   a reserved block of 36 bytes written as zeros (u8, u8, u64 count, u8, u8, u64 count,
//   u64 count, u64; each count is followed by that many bytes, which this version skips),
//   upper levels: entry count, then per node u32 id, u8 levels L, and per level 1..L a u16 id
//   count followed by the u32 ids.
#include <cstring>

#include "common/str_cat.h"
#include "storage/byte_reader.h"
#include "storage/byte_writer.h"
#include "vector/hnsw/error_conversion.h"
#include "vector/hnsw/node_storage/node_storage.h"

namespace vesk {

namespace {

// Upper bound on any count read from the auxiliary block. It is checked before the count is
// multiplied by an item size, so a damaged count cannot ask the reader for an enormous span.
constexpr uint64_t kSafetyCap = 1'000'000'000;
constexpr uint8_t kModeFullPrecision = 0;
constexpr uint8_t kModeSq8 = 1;
// deserialize_auxiliary refuses the value 2 and any value above 3.
constexpr uint8_t kModeRetiredPq = 2;
constexpr uint8_t kModeRetiredRaBitQ = 3;

// Compares every geometry field taken from the file with a layout this class computes itself. The
// neighbours offset is compared with the fixed NodeLayout::kNeighborsOffset.
bool same_layout(const NodeLayout& a, const NodeStorage::MappedGeometry& g) {
  return a.node_size == g.node_size && a.vector_offset == g.vector_offset &&
         a.metadata_offset == g.metadata_offset && a.dimensions == g.dimensions &&
         a.max_neighbors == g.max_neighbors && g.neighbors_offset == NodeLayout::kNeighborsOffset;
}

// A count capped at kSafetyCap whose items (of `item_size` bytes) must all be in the data.
Result<std::span<const uint8_t>> read_capped(ByteReader& reader, size_t item_size,
                                             const char* what) {
  auto count = reader.read_u64();
  if (!count) return std::unexpected(count.error());
  if (*count > kSafetyCap) {
    return Fail(ErrorCode::Corruption, str_cat(what, " length ", *count, " exceeds safety cap"));
  }
  // The byte length is count * item_size: 10 norms of 4 bytes ask the reader for 40 bytes.
  return reader.read_bytes(*count * item_size);
}

template <class T>
std::vector<T> decode_values(std::span<const uint8_t> bytes) {
  // read_capped hands over exactly count * sizeof(T) bytes, so the division is exact and the copy
  // fills the vector. An empty span gives an empty vector, and its data pointer is never touched.
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());  // little-endian
  return values;
}

}  // namespace

HNSWResult<NodeStorage> NodeStorage::from_mmap(std::shared_ptr<const void> owner,
                                               std::span<const std::byte> records,
                                               const MappedGeometry& g) {
  // Dividing instead of multiplying len by node_size keeps the check from overflowing. 1000 mapped
  // bytes with node_size 128 hold 7 records, so len 8 is refused. A node_size of 0 skips these
  // three checks and is left to the layout comparison below.
  if (g.node_size != 0 && g.len > records.size() / g.node_size) {
    return std::unexpected(
        storage_error(str_cat("Invalid segment: len=", g.len, " * node_size=", g.node_size,
                              " exceeds mmap.len()=", records.size())));
  }
  if (g.node_size != 0 && g.neighbors_offset >= g.node_size) {
    return std::unexpected(storage_error(str_cat(
        "Invalid segment: neighbors_offset ", g.neighbors_offset, " >= node_size ", g.node_size)));
  }
  if (g.node_size != 0 && g.vector_offset >= g.node_size) {
    return std::unexpected(storage_error(str_cat("Invalid segment: vector_offset ", g.vector_offset,
                                                 " >= node_size ", g.node_size)));
  }
  // Records are read without further checks, so only a geometry this class lays out itself is
  // accepted: anything else could point reads past a record or past the mapping.
  const size_t m = g.max_neighbors / 2;
  // max_neighbors is the level-0 capacity 2*M, so it must be even and give an M from 1 to kMaxM. A
  // value of 32 gives M = 16; an odd 33 is refused.
  if (g.max_neighbors % 2 != 0 || m == 0 || m > NodeLayout::kMaxM) {
    return std::unexpected(storage_error(str_cat("Invalid segment: max_neighbors ", g.max_neighbors,
                                                 " does not give a record layout")));
  }
  const NodeLayout full = NodeLayout::full_precision(g.dimensions, m);
  const NodeLayout sq8 = NodeLayout::sq8(g.dimensions, m);
  // The full-precision layout is tried first. The geometry only shows which of the two layouts the
  // records have; the storage mode itself comes later from the auxiliary block.
  const bool is_full = same_layout(full, g);
  if (!is_full && !same_layout(sq8, g)) {
    return std::unexpected(storage_error(str_cat("Invalid segment: node_size ", g.node_size,
                                                 " does not match dimensions ", g.dimensions,
                                                 " and max_neighbors ", g.max_neighbors)));
  }
  // The storage starts as full precision whichever layout matched. deserialize_auxiliary then sets
  // the mode, and check_loaded compares that mode with the layout.
  NodeStorage storage(is_full ? full : sq8, kDefaultMaxLevel, false);
  const auto* base = records.data();
  // When the segment is empty, or unaligned and copied, `owner` is not retained and is released
  // when this function returns.
  if (g.len == 0) {
    // Nothing to map: the storage keeps its empty owned backing.
  } else if (reinterpret_cast<uintptr_t>(base) % NodeLayout::kRecordAlignment == 0) {
    storage.backing_ = StorageBacking::read_only(std::move(owner), base, g.len, g.node_size);
  } else {
    // reserve with len 0 allocates room for exactly len records without copying anything, and the
    // memcpy then fills them, so the result is owned and writable.
    storage.backing_.reserve(0, g.node_size, g.len);
    std::memcpy(storage.backing_.mutable_data(), base, g.len * g.node_size);
  }
  storage.len_ = g.len;
  return storage;
}

std::vector<uint8_t> NodeStorage::serialize_auxiliary() const {
  ByteWriter out;
  // Fields are written in exactly the order deserialize_auxiliary reads them, so a change here
  // must be mirrored there.
  out.put_u8(sq8_ ? kModeSq8 : kModeFullPrecision);
  out.put_u8(sq8_trained_ ? 1 : 0);
  out.put_u8(sq8_params_ ? 1 : 0);
  if (sq8_params_) {
    out.put_f32(sq8_params_->scale);
    out.put_f32(sq8_params_->offset);
  }
  out.put_u64(norms_.size());
  for (float norm : norms_) out.put_f32(norm);
  out.put_u64(sq8_sums_.size());
  // Sums are written as their two's-complement bit pattern and come back unchanged through
  // decode_values<int32_t>.
  for (int32_t sum : sq8_sums_) out.put_u32(static_cast<uint32_t>(sum));
  // The 36 reserved bytes are two rounds of u8, u8, u64 count (20 bytes), then two u64 (16 bytes).
  // Zero counts mean the reader skips no payload.
  for (int field = 0; field < 2; ++field) {
    out.put_u8(0);
    out.put_u8(0);
    out.put_u64(0);
  }
  out.put_u64(0);
  out.put_u64(0);
  // Entries come out in the hash map's iteration order; the reader does not depend on that order.
  out.put_u64(upper_neighbors_.size());
  for (const auto& [node, lists] : upper_neighbors_) {
    out.put_u32(node);
    // The level count takes one byte and each list length takes two, matching the reader's read_u8
    // and read_u16.
    out.put_u8(static_cast<uint8_t>(lists.size()));
    for (const auto& list : lists) {
      out.put_u16(static_cast<uint16_t>(list.size()));
      for (uint32_t id : list) out.put_u32(id);
    }
  }
  return out.take();
}

Result<void> NodeStorage::deserialize_auxiliary(std::span<const uint8_t> bytes) {
  ByteReader reader(bytes);
  // Checks run in order and return at the first failure. Fields assigned before a failure keep
  // their new values, so a failed call can leave the storage partly loaded.
  auto mode = reader.read_u8();
  if (!mode) return std::unexpected(mode.error());
  if (*mode == kModeRetiredPq) {
    return Fail(ErrorCode::Corruption, "PQ storage mode is no longer supported");
  }
  if (*mode > kModeRetiredRaBitQ) {
    return Fail(ErrorCode::Corruption, str_cat("Invalid storage mode: ", *mode));
  }
  // Only mode 1 makes the storage SQ8; any other accepted value leaves it full precision.
  sq8_ = *mode == kModeSq8;
  auto trained = reader.read_u8();
  if (!trained) return std::unexpected(trained.error());
  sq8_trained_ = *trained != 0;
  auto has_params = reader.read_u8();
  if (!has_params) return std::unexpected(has_params.error());
  // Without parameters in the block, sq8_params_ keeps its previous value, which is empty on
  // storage fresh from from_mmap. The dimension comes from the record layout, not from the block.
  if (*has_params != 0) {
    auto scale = reader.read_f32();
    if (!scale) return std::unexpected(scale.error());
    auto offset = reader.read_f32();
    if (!offset) return std::unexpected(offset.error());
    sq8_params_ = ScalarParams{layout_.dimensions, *scale, *offset};
  }
  auto norms = read_capped(reader, sizeof(float), "Norms");
  if (!norms) return std::unexpected(norms.error());
  norms_ = decode_values<float>(*norms);
  auto sums = read_capped(reader, sizeof(int32_t), "SQ8 sums");
  if (!sums) return std::unexpected(sums.error());
  sq8_sums_ = decode_values<int32_t>(*sums);

  // The reserved block is consumed field by field, payloads included, so even a nonzero count
  // moves the reader on to the upper-level section. Each count is still held to the cap.
  for (const char* what : {"RaBitQ codes", "RaBitQ metadata"}) {
    if (auto skipped = reader.skip(2); !skipped) return skipped;
    if (auto block = read_capped(reader, 1, what); !block) return std::unexpected(block.error());
  }
  if (auto block = read_capped(reader, 1, "RaBitQ originals"); !block) {
    return std::unexpected(block.error());
  }
  // The final reserved u64 has no payload.
  if (auto skipped = reader.skip(sizeof(uint64_t)); !skipped) return skipped;

  auto entries = reader.read_u64();
  if (!entries) return std::unexpected(entries.error());
  for (uint64_t e = 0; e < *entries; ++e) {
    auto node = reader.read_u32();
    if (!node) return std::unexpected(node.error());
    auto levels = reader.read_u8();
    if (!levels) return std::unexpected(levels.error());
    // Ids are checked against len_, which from_mmap set, so this must run after from_mmap. With
    // len 100, node 100 is refused.
    if (*node >= len_) {
      return Fail(ErrorCode::Corruption,
                  str_cat("Invalid segment: upper-level node ", *node, " >= len ", len_));
    }
    // A node id listed twice replaces its earlier lists, and a level count of 0 leaves an entry
    // with no lists.
    auto& lists = upper_neighbors_[*node];
    lists.assign(*levels, {});
    for (auto& list : lists) {
      auto count = reader.read_u16();
      if (!count) return std::unexpected(count.error());
      // A u16 count is at most 65535, so one list asks for at most 262140 bytes and needs no cap.
      auto ids = reader.read_bytes(size_t{*count} * sizeof(uint32_t));
      if (!ids) return std::unexpected(ids.error());
      list = decode_values<uint32_t>(*ids);
      for (uint32_t id : list) {
        if (id >= len_) {
          return Fail(ErrorCode::Corruption, str_cat("Invalid segment: neighbor ", id, " of node ",
                                                     *node, " >= len ", len_));
        }
      }
    }
  }
  return {};
}

HNSWResult<void> NodeStorage::check_loaded() const {
  // max_neighbors_upper is used as M to recompute the layout that the loaded mode expects. Only
  // node size and metadata offset are compared.
  const size_t m = layout_.max_neighbors_upper;
  const NodeLayout expected = sq8_ ? NodeLayout::sq8(layout_.dimensions, m)
                                   : NodeLayout::full_precision(layout_.dimensions, m);
  if (expected.node_size != layout_.node_size ||
      expected.metadata_offset != layout_.metadata_offset) {
    return std::unexpected(
        storage_error("Invalid segment: storage mode does not match the records"));
  }
  // SQ8 storage needs its parameters plus a norm and a code sum for every node. Longer arrays
  // pass; shorter ones fail.
  if (sq8_ && (!sq8_trained_ || !sq8_params_ || norms_.size() < len_ ||
               sq8_sums_.size() < len_)) {
    return std::unexpected(storage_error("Invalid segment: SQ8 storage without trained state"));
  }
  return {};
}

}  // namespace vesk
