// Thin owners of SQLite connections and prepared statements, for the reference engine the text
// tests compare with (reference_text_index.h).
//
// Every value reaches SQL through a bound parameter of a statement prepared from constant text;
// no SQL is ever assembled from caller data. Failures become Error values carrying SQLite's own
// message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk {

class SqliteConnection {
 public:
  // Opens (or creates) the database file at `path`, or a private in-memory database for
  // ":memory:". Callers pass absolute paths: the library takes a name beginning with "file:" as
  // a URI whatever the flags say (URI names are compiled in), and a URI can point anywhere.
  static Result<SqliteConnection> open(const std::string& path);

  sqlite3* get() const { return db_.get(); }
  // Runs constant SQL text (schema, pragmas, transaction control).
  Result<void> execute(const char* sql) const;
  // The connection's last error as an Error, prefixed with `context`.
  Error last_error(std::string_view context) const;

 private:
  static Result<SqliteConnection> open_with_flags(const std::string& path, int flags);
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// The full-text extension interface of a connection, or null when the library lacks it.
fts5_api* fts5_api_of(const SqliteConnection& connection);

// A prepared statement, reset before each use so it can be run again.
class SqliteStatement {
 public:
  static Result<SqliteStatement> prepare(const SqliteConnection& connection, const char* sql);

  // Clears the previous run's bindings and state.
  void reset();
  // Parameters are numbered from 1. Blobs and texts are copied by SQLite.
  Result<void> bind_blob(int index, std::string_view bytes);
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_int(int index, int64_t value);
  // One step: true while a row is available, false once done.
  Result<bool> step();
  // Steps until done.
  Result<void> run();

  std::string_view column_blob(int index) const;
  int64_t column_int(int index) const;
  double column_double(int index) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  Result<void> check_bind(int code);
  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

}  // namespace vesk
