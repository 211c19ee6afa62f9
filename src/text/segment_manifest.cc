/*
 * Encodes and decodes the segment manifest of a text index directory, and holds the
 * write-then-rename helper used to replace a file durably. write_manifest lays out the fields
 * little-endian with append_le, appends a CRC-32 of every earlier byte, and hands the buffer to
 * write_file_durably. read_manifest checks that trailing CRC before parse walks the remaining body
 * with a ByteReader, so parse only sees bytes whose checksum matched. A missing manifest reads as
 * an empty SegmentManifest whose next_number is 1. Checksum, format and structure failures all
 * come back as Corruption errors naming the file path.
 */
#include "text/segment_manifest.h"

#include <fcntl.h>

#include <filesystem>

#include "common/str_cat.h"
#include "storage/byte_reader.h"
#include "storage/crc32.h"
#include "storage/file_io.h"

namespace vesk {

namespace {

constexpr uint32_t kMagic = 0x4d585456;  // "VTXM"
constexpr uint32_t kVersion = 1;

// Pushes the value's bytes lowest first, whatever the host byte order: a uint32_t of 0x01020304
// becomes 04 03 02 01.
template <class T>
void append_le(std::vector<uint8_t>& out, T value) {
  for (size_t k = 0; k < sizeof(T); ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

std::string manifest_path(const std::string& directory) {
  return (std::filesystem::path(directory) / kManifestFile).string();
}

// Every manifest failure leaves with the Corruption code and the path, whatever code the cause
// carried.
std::unexpected<Error> corrupt(const std::string& path, const Error& cause) {
  return std::unexpected(Error(ErrorCode::Corruption,
                               str_cat("Corrupt text index manifest: ", path, ": ", cause.message())));
}

// Receives the body without its 4-byte CRC footer, which the caller has already checked; each
// failing read returns its error at once.
Result<SegmentManifest> parse(std::span<const uint8_t> bytes) {
  ByteReader reader(bytes);
  auto magic = reader.read_u32("magic");
  if (!magic) return std::unexpected(magic.error());
  auto version = reader.read_u32("version");
  if (!version) return std::unexpected(version.error());
  // Magic and version must both match exactly, so a file with another version is rejected rather
  // than guessed at.
  if (*magic != kMagic || *version != kVersion) return Fail(ErrorCode::Corruption, "unknown format");
  SegmentManifest manifest;
  auto next = reader.read_u64("next segment number");
  if (!next) return std::unexpected(next.error());
  manifest.next_number = *next;
  // The limit is bytes.size()/12 because each entry takes at least 12 bytes (an 8-byte number and
  // a 4-byte count). A 100-byte body thus allows at most 8 entries, so a damaged count cannot
  // drive a long loop.
  auto count = reader.read_limited_u32("segment count", static_cast<uint32_t>(bytes.size() / 12));
  if (!count) return std::unexpected(count.error());
  for (uint32_t s = 0; s < *count; ++s) {
    auto number = reader.read_u64("segment number");
    if (!number) return std::unexpected(number.error());
    auto docs = reader.read_u32("document count");
    if (!docs) return std::unexpected(docs.error());
    // One bit per document, rounded up to whole bytes: 10 documents take (10 + 7) / 8 = 2 bytes.
    // Widening to size_t keeps a count near UINT32_MAX from wrapping on the + 7.
    auto deleted = reader.read_bytes((size_t{*docs} + 7) / 8, "deleted documents");
    if (!deleted) return std::unexpected(deleted.error());
    // Every listed number must lie below next_number, so a segment numbered next_number cannot
    // collide with a listed one.
    if (*number >= manifest.next_number) return Fail(ErrorCode::Corruption, "segment number");
    manifest.segments.push_back({*number, *docs, DeletedDocuments::from_bytes(deleted->data(), *docs)});
  }
  // Bytes left after the last entry mean the count and the content disagree.
  if (reader.remaining() != 0) return Fail(ErrorCode::Corruption, "trailing bytes");
  return manifest;
}

}  // namespace

std::string text_segment_file_name(uint64_t number) { return str_cat("segment-", number, ".vts"); }

// A crash before the rename leaves the previous file at path untouched. The inner scope closes the
// handle before rename_durably runs. On failure the .tmp file is left in place.
Result<void> write_file_durably(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string temporary = path + ".tmp";
  {
    auto file = FileHandle::open(temporary, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->write_all_at(0, bytes); !written) return written;
    if (auto synced = file->sync(); !synced) return synced;
  }
  return rename_durably(temporary, path);
}

Result<void> write_manifest(const std::string& directory, const SegmentManifest& manifest) {
  std::vector<uint8_t> bytes;
  append_le<uint32_t>(bytes, kMagic);
  append_le<uint32_t>(bytes, kVersion);
  append_le<uint64_t>(bytes, manifest.next_number);
  append_le<uint32_t>(bytes, static_cast<uint32_t>(manifest.segments.size()));
  for (const ManifestSegment& segment : manifest.segments) {
    append_le<uint64_t>(bytes, segment.number);
    append_le<uint32_t>(bytes, segment.doc_count);
    const std::vector<uint8_t> deleted = segment.deleted.to_bytes(segment.doc_count);
    bytes.insert(bytes.end(), deleted.begin(), deleted.end());
  }
  // The CRC covers everything written so far, header included; read_manifest recomputes it over
  // all but the last four bytes.
  append_le<uint32_t>(bytes, crc32_of(bytes));
  return write_file_durably(manifest_path(directory), bytes);
}

Result<SegmentManifest> read_manifest(const std::string& directory) {
  const std::string path = manifest_path(directory);
  // A directory with no manifest is a fresh index, not an error.
  if (!path_exists(path)) return SegmentManifest{};
  auto file = FileHandle::open(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  // Anything shorter cannot hold even the checksum footer.
  if (*size < 4) return corrupt(path, Error(ErrorCode::Corruption, "file too short"));
  std::vector<uint8_t> bytes(*size);
  if (auto read = file->read_exact_at(0, bytes); !read) return std::unexpected(read.error());
  const std::span<const uint8_t> body = std::span<const uint8_t>(bytes).first(bytes.size() - 4);
  ByteReader footer(std::span<const uint8_t>(bytes).last(4));
  if (*footer.read_u32() != crc32_of(body)) {
    return corrupt(path, Error(ErrorCode::Corruption, "checksum mismatch"));
  }
  auto manifest = parse(body);
  if (!manifest) return corrupt(path, manifest.error());
  return manifest;
}

}  // namespace vesk
