// Writing and reading segment files (layout in segment_file.h).
#include "vector/segments/segment_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>

#include "common/str_cat.h"
#include "vector/segments/segment.h"
#include "storage/binary_encoding.h"
#include "storage/byte_reader.h"
#include "storage/byte_writer.h"
#include "storage/buffered_writer.h"
#include "storage/file_io.h"
#include "storage/mapping.h"
#include "vector/hnsw/error_conversion.h"

namespace vesk {

namespace {

// The buffer size for writing segment files.
constexpr size_t kIoBufferSize = 8192;
// Node records start at a multiple of this many bytes from the file's start.
constexpr size_t kDataAlignment = 64;

std::vector<uint8_t> encode_metric(Metric metric) {
  BinaryWriter out;
  out.put_varint(metric.to_byte());
  return out.take();
}

std::vector<uint8_t> encode_params(const HNSWParams& params) {
  BinaryWriter out;
  out.put_varint(params.m);
  out.put_varint(params.ef_construction);
  out.put_f32(params.ml);
  out.put_varint(params.seed);
  out.put_u8(params.max_level);
  return out.take();
}

// Fails as a Serialization error when the block cannot be read as a variant below the given bound.
HNSWResult<Metric> decode_metric(std::span<const uint8_t> block) {
  BinaryReader reader(block);
  auto variant = reader.read_variant(3);
  if (!variant) return std::unexpected(serialization_error(variant.error()));
  return Metric::from_byte(static_cast<uint8_t>(*variant));
}

// Reads the fields in the same order encode_params writes them. The first field that cannot be
// read fails the whole block.
HNSWResult<HNSWParams> decode_params(std::span<const uint8_t> block) {
  BinaryReader reader(block);
  auto m = reader.read_u64();
  if (!m) return std::unexpected(serialization_error(m.error()));
  auto ef = reader.read_u64();
  if (!ef) return std::unexpected(serialization_error(ef.error()));
  auto ml = reader.read_f32();
  if (!ml) return std::unexpected(serialization_error(ml.error()));
  auto seed = reader.read_u64();
  if (!seed) return std::unexpected(serialization_error(seed.error()));
  auto max_level = reader.read_u8();
  if (!max_level) return std::unexpected(serialization_error(max_level.error()));
  return HNSWParams{*m, *ef, *ml, *seed, *max_level};
}

// A length-prefixed block of at most kMaxSegmentBlockLength bytes.
Result<std::span<const uint8_t>> read_block(ByteReader& reader, const char* what) {
  // The length is checked against the cap before any bytes are taken. A 5000-byte length fails as
  // Corruption without reading further.
  auto length = reader.read_u32();
  if (!length) return std::unexpected(length.error());
  if (*length > kMaxSegmentBlockLength) {
    return Fail(ErrorCode::Corruption, str_cat(what, " data too large: ", *length, " bytes (max ",
                                               kMaxSegmentBlockLength, ")"));
  }
  return reader.read_bytes(*length);
}

// Zero bytes to reach the next multiple of kDataAlignment. A 100-byte header gets 64 - 36 = 28
// bytes, so the data starts at 128. A 128-byte header gets (64 - 0) % 64 = 0.
size_t padding_after(size_t header_length) {
  return (kDataAlignment - header_length % kDataAlignment) % kDataAlignment;
}

// The bytes [offset, offset + length) of the file; Data too short when the file ends first.
HNSWResult<std::vector<uint8_t>> read_range(const FileHandle& file, uint64_t file_size,
                                            uint64_t offset, uint64_t length) {
  // Comparing the offset first keeps file_size - offset from wrapping. With file_size 100, offset
  // 90 and length 20, 20 > 10 fails.
  if (offset > file_size || length > file_size - offset) {
    return std::unexpected(storage_error(str_cat("Data too short: need ", length,
                                                 " bytes at position ", offset, ", have ",
                                                 file_size)));
  }
  std::vector<uint8_t> bytes(length);
  if (auto read = file.read_exact_at(offset, bytes); !read) {
    return std::unexpected(io_error(read.error()));
  }
  return bytes;
}

// The node records: mapped read-only (advised for random access and read-ahead) when there are
// any, else an empty storage.
HNSWResult<NodeStorage> map_records(const FileHandle& file, uint64_t file_size,
                                    const SegmentHeader& header) {
  const NodeStorage::MappedGeometry& g = header.geometry;
  // The record size is computed in 64 bits before the size check, so len times node_size cannot
  // wrap in 32 bits.
  const uint64_t data_size = uint64_t{g.len} * g.node_size;
  // A segment with no records maps nothing and gets no owner.
  if (data_size == 0) return NodeStorage::from_mmap(nullptr, {}, g);
  const uint64_t needed = header.data_offset + data_size;
  if (file_size < needed) {
    return std::unexpected(storage_error(
        str_cat("File too small: ", file_size, " bytes, need ", needed, " bytes (data_offset=",
                header.data_offset, ", data_size=", data_size, ")")));
  }
  // The mapping covers the file from its start through the last record. The records are addressed
  // at data_offset inside it.
  auto region = MappedRegion::map(file, needed, /*writable=*/false);
  if (!region) return std::unexpected(io_error(region.error()));
  // Either hint failing fails the load.
  for (int advice : {MADV_RANDOM, MADV_WILLNEED}) {
    if (auto advised = region->advise(advice); !advised) {
      return std::unexpected(io_error(advised.error()));
    }
  }
  (void)region->advise(MADV_HUGEPAGE);  // a hint the kernel may not support for files
  // The shared owner keeps the mapping alive as long as the NodeStorage built on it.
  auto owner = std::make_shared<const MappedRegion>(std::move(*region));
  const auto* records = reinterpret_cast<const std::byte*>(owner->bytes().data());
  return NodeStorage::from_mmap(
      owner, std::span(records + header.data_offset, static_cast<size_t>(data_size)), g);
}

HNSWResult<void> read_auxiliary(const FileHandle& file, uint64_t file_size, uint64_t at,
                                NodeStorage& storage) {
  // The auxiliary block starts with a little-endian u64 length that is read first on its own.
  auto length_bytes = read_range(file, file_size, at, sizeof(uint64_t));
  if (!length_bytes) return std::unexpected(length_bytes.error());
  const uint64_t length = load_le<uint64_t>(*length_bytes, 0);
  // The length is capped before the block is allocated, so a large stored length fails instead of
  // reserving memory.
  if (length > kMaxAuxiliaryLength) {
    return std::unexpected(storage_error(str_cat("Auxiliary data too large: ", length,
                                                 " bytes (max ", kMaxAuxiliaryLength, ")")));
  }
  auto block = read_range(file, file_size, at + sizeof(uint64_t), length);
  if (!block) return std::unexpected(block.error());
  // The decoded auxiliary data goes into the storage whose records were already mapped.
  if (auto applied = storage.deserialize_auxiliary(*block); !applied) {
    return std::unexpected(
        storage_error(applied.error(), "Failed to deserialize auxiliary data: "));
  }
  return {};
}

}  // namespace

HNSWResult<SegmentHeader> parse_segment_header(std::span<const uint8_t> bytes) {
  ByteReader reader(bytes);
  SegmentHeader header{};
  auto magic = reader.read_bytes(kSegmentMagic.size());
  if (!magic) return std::unexpected(storage_error(magic.error()));
  // On a mismatch, the error lists the bytes actually read as decimal numbers, such as "[1, 2, 3,
  // 4, 5, 6, 7, 8]".
  if (!std::equal(magic->begin(), magic->end(), kSegmentMagic.begin())) {
    std::string values;
    for (uint8_t byte : *magic) values += str_cat(values.empty() ? "[" : ", ", byte);
    return std::unexpected(storage_error(str_cat("Invalid segment magic: ", values, "]")));
  }
  auto version = reader.read_u32();
  if (!version) return std::unexpected(storage_error(version.error()));
  // Only version 1 and the current version are accepted. The version decides padding and auxiliary
  // data further down.
  if (*version != 1 && *version != kSegmentVersion) {
    return std::unexpected(storage_error(str_cat("Unsupported segment version: ", *version,
                                                 " (expected 1 or ", kSegmentVersion, ")")));
  }
  header.version = *version;
  auto id = reader.read_u64();
  if (!id) return std::unexpected(storage_error(id.error()));
  auto flag = reader.read_u8();
  if (!flag) return std::unexpected(storage_error(flag.error()));
  header.id = *id;
  // Only a flag of 1 carries an entry point. Any other value leaves entry_point empty and reads
  // nothing more.
  if (*flag == 1) {
    auto entry = reader.read_u32();
    if (!entry) return std::unexpected(storage_error(entry.error()));
    header.entry_point = *entry;
  }
  // Block length errors become Storage errors here; decode_metric and decode_params already return
  // their own errors.
  auto metric_block = read_block(reader, "Distance function");
  if (!metric_block) return std::unexpected(storage_error(metric_block.error()));
  auto metric = decode_metric(*metric_block);
  if (!metric) return std::unexpected(metric.error());
  header.distance_fn = *metric;
  auto params_block = read_block(reader, "Params");
  if (!params_block) return std::unexpected(storage_error(params_block.error()));
  auto params = decode_params(*params_block);
  if (!params) return std::unexpected(params.error());
  header.params = *params;

  // The seven geometry fields, in the order segment_header_bytes writes them.
  uint32_t fields[7];
  for (uint32_t& field : fields) {
    auto value = reader.read_u32();
    if (!value) return std::unexpected(storage_error(value.error()));
    field = *value;
  }
  header.geometry = {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
  // The bytes consumed so far are the header's length. Only the current version adds the padding
  // to the next 64-byte boundary.
  header.data_offset = reader.position();
  if (header.version == kSegmentVersion) header.data_offset += padding_after(reader.position());
  return header;
}

std::vector<uint8_t> segment_header_bytes(const HNSWIndex& index, uint64_t id) {
  const NodeStorage& storage = index.storage();
  const NodeLayout& layout = storage.layout();
  ByteWriter out;
  out.put_bytes(kSegmentMagic);
  out.put_u32(kSegmentVersion);
  out.put_u64(id);
  out.put_u8(index.entry_point() ? 1 : 0);
  if (index.entry_point()) out.put_u32(*index.entry_point());
  // Each block is written as a u32 length followed by its bytes, which read_block reads back.
  for (const auto& block : {encode_metric(index.distance_fn()), encode_params(index.params())}) {
    out.put_u32(static_cast<uint32_t>(block.size()));
    out.put_bytes(block);
  }
  // Neighbors always start at NodeLayout::kNeighborsOffset, but the offset is stored like the
  // other geometry fields.
  for (size_t field : {storage.len(), layout.node_size, NodeLayout::kNeighborsOffset,
                       layout.vector_offset, layout.metadata_offset, layout.dimensions,
                       layout.max_neighbors}) {
    out.put_u32(static_cast<uint32_t>(field));
  }
  // The padding makes the header's total length a multiple of 64, matching the data_offset that
  // parse_segment_header computes.
  const std::vector<uint8_t> padding(padding_after(out.size()), 0);
  out.put_bytes(padding);
  return out.take();
}

HNSWResult<void> FrozenSegment::save(const std::filesystem::path& path) const {
  // A file named segment_5.bin is first written as segment_5.bin.tmp.
  const std::filesystem::path temporary = std::filesystem::path(path).replace_extension("bin.tmp");
  auto file = FileHandle::open(temporary.string(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (!file) return std::unexpected(io_error(file.error()));
  BufferedWriter writer(*file, kIoBufferSize);
  // Writes the header, the raw record bytes, the u64 auxiliary length and then the auxiliary
  // block, in the order load_mmap reads them back.
  writer.put(segment_header_bytes(index_, id_));
  const auto records = index_.storage().as_bytes();
  writer.put({reinterpret_cast<const uint8_t*>(records.data()), records.size()});
  const std::vector<uint8_t> auxiliary = index_.storage().serialize_auxiliary();
  writer.put_u64(auxiliary.size());
  writer.put(auxiliary);
  if (auto written = writer.finish(); !written) return std::unexpected(io_error(written.error()));
  // The data is flushed and synced before the rename, so the final name never points at an
  // unwritten file.
  if (auto synced = file->sync(); !synced) return std::unexpected(io_error(synced.error()));
  file->close();
  // If the rename fails, the temporary is removed and the file already under the final name stays
  // as it was.
  if (auto renamed = rename_durably(temporary.string(), path.string()); !renamed) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(storage_error(renamed.error(), "Failed to rename segment file: "));
  }
  return {};
}

HNSWResult<FrozenSegment> FrozenSegment::load_mmap(const std::filesystem::path& path) {
  auto file = FileHandle::open(path.string(), O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(io_error(file.error()));
  auto size = file->size();
  if (!size) return std::unexpected(io_error(size.error()));
  // The read is capped at the longest possible header. A shorter file is read whole, and a
  // truncated header then fails inside parse_segment_header.
  std::vector<uint8_t> head(std::min<uint64_t>(*size, kMaxSegmentHeaderLength));
  if (auto read = file->read_exact_at(0, head); !read) {
    return std::unexpected(io_error(read.error()));
  }
  auto header = parse_segment_header(head);
  if (!header) return std::unexpected(header.error());
  auto storage = map_records(*file, *size, *header);
  if (!storage) return std::unexpected(storage.error());
  // Only the current version stores an auxiliary block, right after the last record.
  if (header->version == kSegmentVersion) {
    const uint64_t end = header->data_offset + uint64_t{header->geometry.len} *
                                                   header->geometry.node_size;
    if (auto read = read_auxiliary(*file, *size, end, *storage); !read) {
      return std::unexpected(read.error());
    }
  }
  // Checked after the auxiliary data has been applied, so the check sees the complete storage.
  if (auto checked = storage->check_loaded(); !checked) return std::unexpected(checked.error());
  // The saved seed is passed both inside the parameters and as the index's own seed argument.
  auto index = HNSWIndex::from_storage(std::move(*storage), header->params,
                                       header->distance_fn, header->entry_point,
                                       header->params.seed);
  if (!index) return std::unexpected(index.error());
  return FrozenSegment(std::move(*index), header->id);
}

}  // namespace vesk
