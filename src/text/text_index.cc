/*
 * Implements TextIndex over an InvertedIndex engine held, together with the directory, lock and
 * flags, in a State behind a unique_ptr. open_with_config checks the writer budget and creates the
 * directory. It then takes the writer lock before opening the engine, and records whether an
 * earlier engine's database is present without a manifest. Adds and deletes are handed straight to
 * the engine. commit forwards to the engine and, once a manifest exists, removes the earlier
 * engine's files. search compiles the query with analyze as its tokenizer, so queries and
 * documents are split alike.
 */
#include "text/text_index.h"

#include <fcntl.h>

#include <filesystem>
#include <system_error>

#include "common/str_cat.h"
#include "storage/file_io.h"
#include "text/inverted_index.h"
#include "text/segment_manifest.h"
#include "text/text_query.h"
#include "text/word_splitter.h"

namespace vesk {

namespace {

constexpr const char* kLockFile = "writer.lock";
// The files of the engine before this one: the database and its log files.
constexpr const char* kEarlierFiles[] = {"text.sqlite3", "text.sqlite3-wal", "text.sqlite3-shm"};

// The lower-bound message counts bytes and the upper one megabytes: a budget of 10 is reported as
// 10000000 bytes against at least 15000000.
Result<void> check_budget(const TextSearchConfig& config) {
  const size_t mb = config.writer_buffer_mb;
  if (mb < kMinTextWriterBufferMb) {
    return Fail(
        ErrorCode::InvalidArgument,
        str_cat("Text index writer budget of ", mb * 1000000, " bytes is too small: at least ",
                kMinTextWriterBufferMb * 1000000, " bytes are required"));
  }
  if (mb > kMaxTextWriterBufferMb) {
    return Fail(ErrorCode::InvalidArgument,
                str_cat("Text index writer budget of ", mb, " MB is too large: at most ",
                        kMaxTextWriterBufferMb, " MB are accepted"));
  }
  return {};
}

// The writer lock of an index directory: its lock file, created when missing and locked
// without waiting.
Result<FileHandle> lock_writer(const std::string& lock_path) {
  // Only a Busy failure of lock_exclusive is reworded to name the lock path; any other failure
  // passes through unchanged.
  auto file = FileHandle::open(lock_path, O_RDWR | O_CREAT);
  if (!file) return std::unexpected(file.error());
  if (auto locked = file->lock_exclusive(); !locked) {
    if (locked.error().code() != ErrorCode::Busy) return std::unexpected(locked.error());
    return Fail(ErrorCode::Busy, str_cat("Text index is locked by another writer: ", lock_path));
  }
  return std::move(*file);
}

std::string path_in(const std::string& directory, const char* name) {
  return (std::filesystem::path(directory) / name).string();
}

}  // namespace

struct TextIndex::State {
  std::optional<std::string> directory;
  std::unique_ptr<FileHandle> lock;  // on disk only: the locked lock file
  bool left_to_parent = false;       // a forked child's read-only view (leave_files_to_parent)
  bool earlier_files = false;        // the directory still holds an earlier engine's files
  InvertedIndex engine;
};

TextIndex::TextIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
TextIndex::TextIndex(TextIndex&&) noexcept = default;
TextIndex& TextIndex::operator=(TextIndex&&) noexcept = default;
TextIndex::~TextIndex() {
  // A forked child's lock file belongs to the parent: its descriptor is never closed here.
  if (state_ && state_->left_to_parent) (void)state_->lock.release();
}

Result<TextIndex> TextIndex::open_with_config(const std::string& directory,
                                              const TextSearchConfig& config) {
  if (auto budget = check_budget(config); !budget) return std::unexpected(budget.error());
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) {
    return Fail(ErrorCode::Io,
                str_cat("Failed to create directory: ", directory, ": ", error.message()));
  }
  // The lock comes before the engine opens, so a second writer fails with Busy before touching the
  // index files.
  auto lock = lock_writer(path_in(directory, kLockFile));
  if (!lock) return std::unexpected(lock.error());
  auto engine = InvertedIndex::open(directory);
  if (!engine) {
    return std::unexpected(
        Error(str_cat("Failed to open text index: ", engine.error().message()), engine.error()));
  }
  // earlier_files is set only when the old database exists and no manifest does. Once a manifest
  // is present the directory counts as this engine's, even if old files remain.
  const bool earlier = path_exists(path_in(directory, kEarlierFiles[0]));
  return TextIndex(std::make_unique<State>(
      State{directory, std::make_unique<FileHandle>(std::move(*lock)), false,
            earlier && !path_exists(path_in(directory, kManifestFile)), std::move(*engine)}));
}

Result<TextIndex> TextIndex::open_in_memory_with_config(const TextSearchConfig& config) {
  if (auto budget = check_budget(config); !budget) return std::unexpected(budget.error());
  // There is no directory and no lock here, so leave_files_to_parent has nothing to mark and
  // commit never removes files.
  return TextIndex(std::make_unique<State>(
      State{std::nullopt, nullptr, false, false, InvertedIndex::in_memory()}));
}

bool TextIndex::needs_documents() const { return state_->earlier_files; }

void TextIndex::leave_files_to_parent() {
  // Only an index holding a lock, that is an on-disk one, becomes read-only.
  if (state_->lock) state_->left_to_parent = true;
}

void TextIndex::delete_document(std::string_view id) { state_->engine.remove(id); }

Result<void> TextIndex::index_document(std::string_view id, std::string_view text) {
  auto tokens = split_words(text);
  if (!tokens) return std::unexpected(tokens.error());
  index_words(id, std::move(*tokens));
  return {};
}

void TextIndex::index_words(std::string_view id, std::vector<std::string> words) {
  state_->engine.add(id, std::move(words));
}

Result<void> TextIndex::commit() {
  State& state = *state_;
  // With nothing queued this succeeds even in a forked child, before the read-only check.
  if (!state.engine.has_pending()) return {};
  if (state.left_to_parent) return Fail(ErrorCode::Busy, "Text index: read-only in a forked child");
  if (auto done = state.engine.commit(); !done) return done;
  // Old files are removed only after the engine commit succeeded and a manifest exists. Failures
  // to remove them are ignored, and the flag is cleared regardless.
  if (state.earlier_files && path_exists(path_in(*state.directory, kManifestFile))) {
    for (const char* name : kEarlierFiles) {
      std::error_code ignored;  // a leftover is only ignored by later opens
      std::filesystem::remove(path_in(*state.directory, name), ignored);
    }
    state.earlier_files = false;
  }
  return {};
}

Result<std::vector<std::string>> TextIndex::analyze(std::string_view text) const {
  return split_words(text);
}

Result<std::vector<TextHit>> TextIndex::search(std::string_view query, size_t limit) {
  auto compiled =
      compile_text_query(query, [this](std::string_view text) { return analyze(text); });
  if (!compiled) return std::unexpected(compiled.error());
  // A query that compiles to nothing (nullopt), or a limit of zero, gives no hits without reaching
  // the engine.
  if (!*compiled || limit == 0) return std::vector<TextHit>();
  return state_->engine.search((*compiled)->plan, limit);
}

}  // namespace vesk
