// Creating and opening the database file, and the configuration it carries.
#include <fcntl.h>

#include "format/file.h"
#include "format/footer.h"
#include "format/paths.h"

namespace vesk {

namespace {

// The single message for every footer failure: a file too short to hold header and footer, or a
// footer whose magic or CRC is wrong.
constexpr const char* kInvalidFooter =
    "Invalid or missing VeskFooter. Legacy V1 files are no longer supported.";
// Configuration values at or above 2^32 cannot fit the header's u32 fields, so install_manifest
// skips them.
constexpr uint64_t kU32Limit = uint64_t{1} << 32;

// The empty manifest of a new file at `offset`, with its header and the footer after it.
Bytes initial_tail(uint64_t offset) {
  // For a new file `offset` is kHeaderSize, so the ManifestHeader starts at 4,096.
  const Bytes manifest = encode_manifest(VeskManifest{});
  const auto header = ManifestHeader::describe(manifest).encode();
  Bytes tail(header.begin(), header.end());
  tail.insert(tail.end(), manifest.begin(), manifest.end());
  // tail holds the header and manifest at this point, so offset + tail.size() is where the footer
  // itself starts.
  const auto footer = encode_footer({offset, offset + tail.size()});
  tail.insert(tail.end(), footer.begin(), footer.end());
  return tail;
}

Result<VeskFooter> read_footer(const FileHandle& file, uint64_t size) {
  // A file under 4,096 + 64 bytes cannot hold both header and footer, so it fails before any read.
  if (size < kHeaderSize + kFooterSize) return Fail(ErrorCode::Corruption, kInvalidFooter);
  std::array<uint8_t, kFooterSize> bytes;
  if (auto read = file.read_exact_at(size - kFooterSize, bytes); !read) {
    return std::unexpected(read.error());
  }
  auto footer = decode_footer(bytes);
  if (!footer) return Fail(ErrorCode::Corruption, kInvalidFooter);
  return *footer;
}

}  // namespace

// Only the paths are derived here; the mapping, header and configuration stay default until create
// or open fills them in.
VeskFile::VeskFile(std::string base_path, FileHandle file, Wal wal)
    : path_(compute_vesk_path(base_path)),
      file_(std::move(file)),
      wal_(std::move(wal)),
      vec_path_(compute_vecs_path(base_path)),
      records_path_(compute_records_path(base_path)) {}

Result<VeskFile> VeskFile::create(const std::string& base_path, uint32_t dimensions) {
  const std::string path = compute_vesk_path(base_path);
  // Emptied only once locked: an existing file may be in use by another process.
  auto file = FileHandle::open(path, O_RDWR | O_CREAT);
  if (!file) return std::unexpected(file.error());
  if (auto locked = file->lock_exclusive(); !locked) return std::unexpected(locked.error());
  // Dropping any old content leaves the file exactly header plus tail once both writes are done.
  if (auto emptied = file->set_length(0); !emptied) return std::unexpected(emptied.error());
  VeskHeader header;
  header.dimensions = dimensions;
  if (auto written = file->write_all_at(0, encode_header(header)); !written) {
    return std::unexpected(written.error());
  }
  // The tail starts at 4,096 rather than at the first 8,192 boundary because a new file has no
  // segments.
  const Bytes tail = initial_tail(kHeaderSize);
  if (auto written = file->write_all_at(kHeaderSize, tail); !written) {
    return std::unexpected(written.error());
  }
  if (auto synced = file->sync(); !synced) return std::unexpected(synced.error());
  // Maps exactly the bytes just written: 4,096 plus the tail.
  auto mapping = MappedRegion::map(*file, kHeaderSize + tail.size(), false);
  if (!mapping) return std::unexpected(mapping.error());
  auto wal = Wal::open(compute_wal_path(base_path));
  if (!wal) return std::unexpected(wal.error());
  VeskFile vesk(base_path, std::move(*file), std::move(*wal));
  vesk.mmap_ = std::move(*mapping);
  vesk.header_ = header;
  // Only dimensions enters the configuration here; checkpoint_config copies the other header
  // settings in at the first checkpoint.
  vesk.config_["dimensions"] = dimensions;
  return vesk;
}

Result<VeskFile> VeskFile::open(const std::string& base_path) {
  const std::string path = compute_vesk_path(base_path);
  // Without O_CREAT, a missing file fails here instead of being created.
  auto file = FileHandle::open(path, O_RDWR);
  if (!file) return std::unexpected(file.error());
  // Locked before anything is read, so a second opener fails before touching the contents.
  if (auto locked = file->lock_exclusive(); !locked) return std::unexpected(locked.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  auto footer = read_footer(*file, *size);
  if (!footer) return std::unexpected(footer.error());
  std::array<uint8_t, kHeaderSize> header_bytes;
  if (auto read = file->read_exact_at(0, header_bytes); !read) {
    return std::unexpected(read.error());
  }
  auto header = decode_header(header_bytes);
  if (!header) return std::unexpected(header.error());
  // The whole file is mapped; the manifest and segments are then bounded by the mapped size, not
  // by the footer's total_len.
  auto mapping = MappedRegion::map(*file, *size, false);
  if (!mapping) return std::unexpected(mapping.error());
  auto manifest = read_manifest(mapping->bytes(), footer->manifest_offset);
  if (!manifest) return std::unexpected(manifest.error());
  std::optional<VectorsFile> vectors;
  // Only the value 1 means the vectors live in the vectors file; without it `vectors` stays empty.
  if (auto vec_file = manifest->config.find("vec_file");
      vec_file != manifest->config.end() && vec_file->second == 1) {
    // A checkpoint that replaced the vectors file ended between installing the database file
    // and renaming the new vectors file into place: the rename is completed here.
    if (auto generation = manifest->config.find(kVecFileGeneration);
        generation != manifest->config.end()) {
      // Example: generation 3 names P.vecs.3; if that file still exists, it is renamed over P.vecs
      // before P.vecs is opened.
      const std::string next =
          compute_next_vecs_path(compute_vecs_path(base_path), generation->second);
      if (path_exists(next)) {
        if (auto renamed = rename_durably(next, compute_vecs_path(base_path)); !renamed) {
          return std::unexpected(renamed.error());
        }
      }
    }
    // When no next file exists, P.vecs is opened as it stands.
    auto opened = VectorsFile::open(compute_vecs_path(base_path));
    if (!opened) return std::unexpected(opened.error());
    vectors = std::move(*opened);
  }
  // The log is opened (and a torn tail cut off) only once the database file has proved sound.
  auto wal = Wal::open(compute_wal_path(base_path));
  if (!wal) return std::unexpected(wal.error());
  // Every step that can fail is done; the pieces are moved in.
  VeskFile vesk(base_path, std::move(*file), std::move(*wal));
  vesk.mmap_ = std::move(*mapping);
  vesk.header_ = *header;
  vesk.vec_file_ = std::move(vectors);
  // Runs after header_ is set, so the manifest's configuration overrides what the header on disk
  // says.
  vesk.install_manifest(std::move(*manifest));
  return vesk;
}

Result<VeskManifest> read_manifest(std::span<const uint8_t> file, uint64_t manifest_offset) {
  const uint64_t size = file.size();
  // Each addition is checked against UINT64_MAX before it is made, so a corrupt offset or length
  // cannot wrap around and slip past the bounds checks.
  if (manifest_offset > UINT64_MAX - ManifestHeader::kSize) {
    return Fail(ErrorCode::Corruption, "Manifest offset overflow");
  }
  const uint64_t data_offset = manifest_offset + ManifestHeader::kSize;
  if (data_offset > size) return Fail(ErrorCode::Corruption, "Manifest header out of bounds");
  const auto header =
      ManifestHeader::decode(file.subspan(manifest_offset).first<ManifestHeader::kSize>());
  if (header.length > UINT64_MAX - data_offset) {
    return Fail(ErrorCode::Corruption, "Manifest length overflow");
  }
  if (data_offset + header.length > size) {
    return Fail(ErrorCode::Corruption, "Manifest data out of bounds");
  }
  const auto manifest_bytes = file.subspan(data_offset, header.length);
  // The CRC is checked before decoding, so decode_manifest only sees bytes that match what was
  // written.
  if (!header.verifies(manifest_bytes)) {
    return Fail(ErrorCode::Corruption, "Manifest CRC mismatch - data may be corrupted");
  }
  auto manifest = decode_manifest(manifest_bytes);
  if (!manifest) {
    // Decoder failures become Corruption while keeping the decoder's message.
    return Fail(ErrorCode::Corruption, "Failed to decode manifest: " + manifest.error().message());
  }
  return manifest;
}

void VeskFile::install_manifest(VeskManifest manifest) {
  manifest_ = std::move(manifest);
  // config_ is a copy: put_config changes it but not manifest_.config.
  config_ = manifest_.config;
  if (auto count = get_config("count")) header_.count = *count;
  // A value of 2^32 or more is ignored and the header keeps its own value, instead of being
  // truncated.
  auto fits_u32 = [&](std::string_view key, uint32_t& field) {
    if (auto value = get_config(key); value && *value < kU32Limit) {
      field = static_cast<uint32_t>(*value);
    }
  };
  fits_u32("dimensions", header_.dimensions);
  fits_u32("hnsw_m", header_.hnsw_m);
  fits_u32("hnsw_ef_construction", header_.hnsw_ef_construction);
  fits_u32("hnsw_ef_search", header_.hnsw_ef_search);
  if (auto metric = get_config("metric")) {
    // Checking before the cast keeps a value such as 257 from truncating to byte 1 and reading as
    // Cosine; it becomes L2 instead.
    header_.metric = *metric <= 2 ? Metric::from_byte(static_cast<uint8_t>(*metric))
                                  : Metric(Metric::L2);
  }
  // The segment is copied out of the mapping, so it stays valid when a later checkpoint replaces
  // mmap_.
  hnsw_index_bytes_ = first_segment(SegmentType::IndexMetadata);
}

std::optional<std::span<const uint8_t>> VeskFile::segment_bytes(
    const NodeLocation& location) const {
  const uint64_t size = mmap_.size();
  // Comparing length with size - offset avoids overflowing offset + length; e.g. offset 8,192 and
  // length 2^32 - 1 in a 12,288-byte mapping fail because 2^32 - 1 > 4,096.
  if (location.offset > size || location.length > size - location.offset) return std::nullopt;
  return mmap_.bytes().subspan(location.offset, location.length);
}

std::optional<Bytes> VeskFile::first_segment(SegmentType type) const {
  for (const NodeLocation& location : manifest_.nodes) {
    if (location.segment_type != type) continue;
    // A segment outside the mapping is skipped, and the search goes on to the next segment of that
    // type.
    if (auto bytes = segment_bytes(location)) return Bytes(bytes->begin(), bytes->end());
  }
  return std::nullopt;
}

std::optional<uint64_t> VeskFile::get_config(std::string_view key) const {
  auto it = config_.find(key);
  if (it == config_.end()) return std::nullopt;
  return it->second;
}

void VeskFile::put_quantization_mode() {
  config_["quantization"] = 1;
  // Both the configuration key and the header code are set, so the next checkpoint stores both.
  header_.quantization = QuantizationCode::Sq8;
}

Result<VectorsFile*> VeskFile::create_next_vectors_file(uint64_t length) {
  // Any pending next file from an earlier call is dropped first.
  next_vec_file_.reset();
  // One above the configured generation (1 when unset), matching the += 1 in checkpoint_config, so
  // the checkpoint's database file names this file.
  const uint64_t generation = get_config(kVecFileGeneration).value_or(0) + 1;
  auto vectors = VectorsFile::create(compute_next_vecs_path(vec_path_, generation), length);
  if (!vectors) return std::unexpected(vectors.error());
  next_vec_file_ = std::move(*vectors);
  return &*next_vec_file_;
}

Result<void> VeskFile::install_next_vectors_file() {
  if (!next_vec_file_) return {};
  vec_file_ = std::move(next_vec_file_);
  next_vec_file_.reset();
  // By now the checkpoint has installed its configuration with the generation already counted up,
  // so this is the generation the file was created under.
  const uint64_t generation = get_config(kVecFileGeneration).value_or(0);
  return rename_durably(compute_next_vecs_path(vec_path_, generation), vec_path_);
}

Result<VectorsFile*> VeskFile::create_vectors_file(uint64_t length) {
  // The current vectors file is released before its path is recreated.
  vec_file_.reset();
  auto vectors = VectorsFile::create(vec_path_, length);
  if (!vectors) return std::unexpected(vectors.error());
  vec_file_ = std::move(*vectors);
  return &*vec_file_;
}

}  // namespace vesk
