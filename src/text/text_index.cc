#include "text/text_index.h"

#include <fcntl.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "common/str_cat.h"
#include "storage/file_io.h"
#include "text/bm25_rank.h"
#include "text/sqlite_connection.h"
#include "text/text_query.h"

namespace vesk {

namespace {

constexpr const char* kDatabaseFile = "text.sqlite3";
constexpr const char* kLockFile = "writer.lock";

constexpr const char* kSchema =
    "BEGIN;"
    "CREATE TABLE documents(doc INTEGER PRIMARY KEY, id BLOB NOT NULL UNIQUE);"
    "CREATE VIRTUAL TABLE words USING fts5(text, tokenize = 'unicode61 remove_diacritics 0');"
    "COMMIT;";

constexpr const char* kInsertDocument = "INSERT INTO documents(id) VALUES (?1)";
constexpr const char* kInsertWords = "INSERT INTO words(rowid, text) VALUES (?1, ?2)";
constexpr const char* kDeleteWords =
    "DELETE FROM words WHERE rowid IN (SELECT doc FROM documents WHERE id = ?1)";
constexpr const char* kDeleteDocument = "DELETE FROM documents WHERE id = ?1";
constexpr const char* kSearch =
    "SELECT d.id, m.score FROM"
    " (SELECT rowid AS doc, vesk_bm25(words, ?2) AS score FROM words WHERE words MATCH ?1"
    "  ORDER BY score DESC, doc LIMIT ?3) AS m"
    " JOIN documents AS d ON d.doc = m.doc ORDER BY m.score DESC, m.doc";

// The word splitter of the full-text table, used to analyse query words.
class Analyzer {
 public:
  Analyzer() = default;
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;
  ~Analyzer() {
    if (instance_) module_.xDelete(instance_);
  }

  Result<void> load(fts5_api* api) {
    if (instance_) module_.xDelete(std::exchange(instance_, nullptr));
    void* context = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &context, &module_) != SQLITE_OK) {
      return Fail(ErrorCode::Internal, "Text index: word tokenizer not available");
    }
    const char* arguments[] = {"remove_diacritics", "0"};
    if (module_.xCreate(context, arguments, 2, &instance_) != SQLITE_OK) {
      instance_ = nullptr;
      return Fail(ErrorCode::Internal, "Text index: word tokenizer not available");
    }
    return {};
  }

  Result<std::vector<std::string>> split(std::string_view text) const {
    if (text.size() > static_cast<size_t>(INT_MAX)) {
      return Fail(ErrorCode::InvalidArgument, "Invalid query: text too long");
    }
    std::vector<std::string> tokens;
    auto collect = [](void* out, int, const char* token, int length, int, int) {
      static_cast<std::vector<std::string>*>(out)->emplace_back(token, length);
      return SQLITE_OK;
    };
    if (module_.xTokenize(instance_, &tokens, FTS5_TOKENIZE_QUERY, text.data(),
                          static_cast<int>(text.size()), collect) != SQLITE_OK) {
      return Fail(ErrorCode::Internal, "Text index: word tokenizer failed");
    }
    return tokens;
  }

 private:
  fts5_tokenizer module_{};
  Fts5Tokenizer* instance_ = nullptr;
};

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
  auto file = FileHandle::open(lock_path, O_RDWR | O_CREAT);
  if (!file) return std::unexpected(file.error());
  if (auto locked = file->lock_exclusive(); !locked) {
    if (locked.error().code() != ErrorCode::Busy) return std::unexpected(locked.error());
    return Fail(ErrorCode::Busy, str_cat("Text index is locked by another writer: ", lock_path));
  }
  return std::move(*file);
}

}  // namespace

// One queued change: a replacement document, or a deletion when `text` is absent.
struct PendingChange {
  std::string id;
  std::optional<std::string> text;
};

struct TextIndex::State {
  std::string path;  // the database file, or ":memory:"
  TextSearchConfig config;
  std::optional<FileHandle> lock;  // on disk only: the locked lock file
  bool left_to_parent = false;     // a forked child's read-only view (leave_files_to_parent)
  std::optional<SqliteConnection> connection;
  Analyzer analyzer;
  std::optional<SqliteStatement> insert_document, insert_words, delete_words, delete_document;
  std::optional<SqliteStatement> search;
  std::vector<PendingChange> pending;

  ~State() { disconnect(); }
  void disconnect() {
    // Statements go before their connection.
    insert_document.reset();
    insert_words.reset();
    delete_words.reset();
    delete_document.reset();
    search.reset();
    connection.reset();
  }
};

TextIndex::TextIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
TextIndex::TextIndex(TextIndex&&) noexcept = default;
TextIndex& TextIndex::operator=(TextIndex&&) noexcept = default;
TextIndex::~TextIndex() = default;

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
  auto state = std::make_unique<State>();
  auto lock = lock_writer((fs::path(directory) / kLockFile).string());
  if (!lock) return std::unexpected(lock.error());
  state->lock.emplace(std::move(*lock));
  // Absolute, so that no directory name can make the file name read as a URI.
  const fs::path database = fs::absolute(fs::path(directory) / kDatabaseFile, error);
  if (error) {
    return Fail(ErrorCode::Io,
                str_cat("Failed to open text index: ", directory, ": ", error.message()));
  }
  const bool create = !fs::exists(database, error);
  state->path = database.string();
  state->config = config;
  return open_state(std::move(state), create);
}

Result<TextIndex> TextIndex::open_in_memory_with_config(const TextSearchConfig& config) {
  if (auto budget = check_budget(config); !budget) return std::unexpected(budget.error());
  auto state = std::make_unique<State>();
  state->path = ":memory:";
  state->config = config;
  return open_state(std::move(state), true);
}

Result<TextIndex> TextIndex::open_state(std::unique_ptr<State> state, bool create) {
  if (auto connected = connect(*state, create, false); !connected) {
    return std::unexpected(connected.error());
  }
  return TextIndex(std::move(state));
}

Result<void> TextIndex::connect(State& state, bool create, bool read_only) {
  auto connection = read_only ? SqliteConnection::open_read_only(state.path)
                              : SqliteConnection::open(state.path);
  if (!connection) return std::unexpected(connection.error());
  state.connection.emplace(std::move(*connection));
  const SqliteConnection& c = *state.connection;
  // Only the writer of a database file (the holder of its lock) sets how the file is written.
  const bool disk_writer = state.lock.has_value();
  // The page cache is the writer's memory budget. The number is a validated integer, not
  // caller text (pragmas take no parameters).
  const std::string cache = str_cat("PRAGMA cache_size = -", state.config.writer_buffer_mb * 1000);
  Result<void> ready = c.execute(cache.c_str());
  if (ready && disk_writer) ready = c.execute("PRAGMA journal_mode = WAL");
  if (ready && disk_writer) ready = c.execute("PRAGMA synchronous = FULL");
  if (ready && create) ready = c.execute(kSchema);
  if (!ready) {
    return std::unexpected(
        Error(str_cat("Failed to open text index: ", ready.error().message()), ready.error()));
  }

  auto api = fts5_api_of(c.get());
  if (!api) return std::unexpected(api.error());
  if (auto registered = register_bm25_rank(*api); !registered) {
    return std::unexpected(registered.error());
  }
  if (auto loaded = state.analyzer.load(*api); !loaded) return std::unexpected(loaded.error());

  const std::pair<std::optional<SqliteStatement>*, const char*> statements[] = {
      {&state.insert_document, kInsertDocument}, {&state.insert_words, kInsertWords},
      {&state.delete_words, kDeleteWords},       {&state.delete_document, kDeleteDocument},
      {&state.search, kSearch}};
  for (const auto& [slot, sql] : statements) {
    auto statement = SqliteStatement::prepare(c, sql);
    if (!statement) {
      return std::unexpected(Error(
          str_cat("Failed to open text index: ", statement.error().message()), statement.error()));
    }
    slot->emplace(std::move(*statement));
  }
  return {};
}

void TextIndex::leave_files_to_parent() {
  if (!state_->lock) return;
  auto own = std::make_unique<State>();
  own->path = state_->path;
  own->config = state_->config;
  own->pending = std::move(state_->pending);
  own->left_to_parent = true;
  // Deliberately leaked: the parent's connection and lock file must outlive every use here.
  (void)state_.release();
  state_ = std::move(own);
}

Result<void> TextIndex::connect_if_left_to_parent() {
  if (!state_->left_to_parent || state_->connection) return {};
  auto connected = connect(*state_, false, true);
  if (!connected) state_->disconnect();  // the next search tries again from the start
  return connected;
}

void TextIndex::delete_document(std::string_view id) {
  state_->pending.push_back({std::string(id), std::nullopt});
}

Result<void> TextIndex::index_document(std::string_view id, std::string_view text) {
  state_->pending.push_back({std::string(id), std::string(text)});
  return {};
}

Result<void> TextIndex::apply_pending() {
  for (const PendingChange& change : state_->pending) {
    for (SqliteStatement* statement : {&*state_->delete_words, &*state_->delete_document}) {
      statement->reset();
      if (auto bound = statement->bind_blob(1, change.id); !bound) return bound;
      if (auto done = statement->run(); !done) return done;
    }
    if (!change.text) continue;
    SqliteStatement& document = *state_->insert_document;
    document.reset();
    if (auto bound = document.bind_blob(1, change.id); !bound) return bound;
    if (auto done = document.run(); !done) return done;
    const int64_t doc = sqlite3_last_insert_rowid(state_->connection->get());
    SqliteStatement& words = *state_->insert_words;
    words.reset();
    if (auto bound = words.bind_int(1, doc); !bound) return bound;
    if (auto bound = words.bind_text(2, *change.text); !bound) return bound;
    if (auto done = words.run(); !done) return done;
  }
  return {};
}

Result<void> TextIndex::commit() {
  if (state_->pending.empty()) return {};
  if (state_->left_to_parent) {
    return Fail(ErrorCode::Busy, "Text index: read-only in a forked child");
  }
  const SqliteConnection& connection = *state_->connection;
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return begun;
  Result<void> done = apply_pending();
  if (done) done = connection.execute("COMMIT");
  if (!done) {
    if (!sqlite3_get_autocommit(connection.get())) (void)connection.execute("ROLLBACK");
    return done;
  }
  state_->pending.clear();
  return {};
}

Result<std::vector<std::string>> TextIndex::analyze(std::string_view text) const {
  return state_->analyzer.split(text);
}

Result<std::vector<TextHit>> TextIndex::search(std::string_view query, size_t limit) {
  if (auto connected = connect_if_left_to_parent(); !connected) {
    return std::unexpected(connected.error());
  }
  auto compiled =
      compile_text_query(query, [this](std::string_view text) { return analyze(text); });
  if (!compiled) return std::unexpected(compiled.error());
  std::vector<TextHit> hits;
  if (!*compiled || limit == 0) return hits;
  SqliteStatement& search = *state_->search;
  search.reset();
  Result<void> bound = search.bind_text(1, (*compiled)->match);
  if (bound) bound = search.bind_text(2, (*compiled)->scoring);
  if (bound) bound = search.bind_int(3, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
  if (!bound) return std::unexpected(bound.error());
  for (;;) {
    auto row = search.step();
    if (!row) {
      search.reset();
      return std::unexpected(row.error());
    }
    if (!*row) break;
    hits.emplace_back(std::string(search.column_blob(0)),
                      static_cast<float>(search.column_double(1)));
  }
  search.reset();  // ends the read transaction
  return hits;
}

}  // namespace vesk
