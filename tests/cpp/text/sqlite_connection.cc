/*
 * Small owning wrappers over the SQLite C API. SqliteConnection owns a sqlite3 handle.
 * SqliteStatement owns a prepared statement and keeps the connection's raw handle for its error
 * messages, so every statement must be destroyed before its connection. SQLite failures come back
 * as Error values carrying SQLite's message.
 */
#include "sqlite_connection.h"

#include "common/str_cat.h"

namespace vesk {

Result<SqliteConnection> SqliteConnection::open(const std::string& path) {
  // FULLMUTEX opens the connection in serialized threading mode.
  return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
}

Result<SqliteConnection> SqliteConnection::open_with_flags(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteConnection connection;
  // The handle is adopted even on failure, because sqlite3_open_v2 may return one that still has
  // to be closed; the error message is read from it while it exists.
  connection.db_.reset(raw);
  if (code != SQLITE_OK) {
    return std::unexpected(Error(
        ErrorCode::Io,
        str_cat("Failed to open text index: ", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(code))));
  }
  // Error codes from now on carry their extended detail.
  sqlite3_extended_result_codes(raw, 1);
  return connection;
}

Result<void> SqliteConnection::execute(const char* sql) const {
  // sqlite3_exec runs every semicolon-separated statement in turn, as kSchema needs.
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error("Text index: "));
  }
  return {};
}

Error SqliteConnection::last_error(std::string_view context) const {
  return Error(ErrorCode::Internal, str_cat(context, sqlite3_errmsg(db_.get())));
}

// Binding a pointer of type "fts5_api_ptr" to SELECT fts5(?1) makes FTS5 write its API pointer
// into api. If that fails, api stays null. The returned pointer is not owned by the caller.
fts5_api* fts5_api_of(const SqliteConnection& connection) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection.get(), "SELECT fts5(?1)", -1, &statement, nullptr) !=
      SQLITE_OK) {
    return nullptr;
  }
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  return api;
}

Result<SqliteStatement> SqliteStatement::prepare(const SqliteConnection& connection,
                                                 const char* sql) {
  sqlite3_stmt* raw = nullptr;
  // PERSISTENT hints that the statement will be reused many times.
  if (sqlite3_prepare_v3(connection.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(connection.last_error("Text index: "));
  }
  SqliteStatement statement;
  statement.db_ = connection.get();
  statement.statement_.reset(raw);
  return statement;
}

// Clearing the bindings means any parameter a caller does not bind again runs as NULL instead of
// keeping an old value.
void SqliteStatement::reset() {
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
}

Result<void> SqliteStatement::check_bind(int code) {
  if (code == SQLITE_OK) return {};
  return Fail(ErrorCode::Internal, str_cat("Text index: ", sqlite3_errmsg(db_)));
}

Result<void> SqliteStatement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob still binds as a blob (not NULL): the pointer must be non-null.
  static const char kEmpty = 0;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end after the call.
  return check_bind(sqlite3_bind_blob64(statement_.get(), index,
                                        bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                                        SQLITE_TRANSIENT));
}

Result<void> SqliteStatement::bind_text(int index, std::string_view text) {
  static const char kEmpty = 0;
  return check_bind(sqlite3_bind_text64(statement_.get(), index,
                                        text.empty() ? &kEmpty : text.data(), text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> SqliteStatement::bind_int(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(statement_.get(), index, value));
}

// Any code other than ROW or DONE becomes an error.
Result<bool> SqliteStatement::step() {
  const int code = sqlite3_step(statement_.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return Fail(ErrorCode::Internal, str_cat("Text index: ", sqlite3_errmsg(db_)));
}

// Steps until DONE and discards any rows, for statements run only for their effect.
Result<void> SqliteStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::string_view SqliteStatement::column_blob(int index) const {
  const void* data = sqlite3_column_blob(statement_.get(), index);
  const int size = sqlite3_column_bytes(statement_.get(), index);
  // NULL or empty values give an empty view; a non-empty view stays valid only until the next step
  // or reset.
  if (!data || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

int64_t SqliteStatement::column_int(int index) const {
  return sqlite3_column_int64(statement_.get(), index);
}

double SqliteStatement::column_double(int index) const {
  return sqlite3_column_double(statement_.get(), index);
}

}  // namespace vesk
