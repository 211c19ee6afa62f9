/*
 * An in-memory SQLite engine that serves as the reference. open builds the schema, registers
 * vesk_bm25 and prepares five statements. index_document and delete_document only queue changes.
 * commit applies the queue in order inside one transaction. search compiles the query into a MATCH
 * expression and a scoring string, then runs kSearch. The documents table maps each id to an
 * integer doc, and that doc is the row's rowid in the full-text table.
 */
#include "reference_text_index.h"

#include <climits>
#include <optional>

#include "reference_bm25_rank.h"
#include "reference_word_splitter.h"
#include "sqlite_connection.h"
#include "text/text_query.h"

namespace vesk {

namespace {

// The tokenizer settings match ReferenceWordSplitter, so analyze yields the words the table
// indexes.
constexpr const char* kSchema =
    "BEGIN;"
    "CREATE TABLE documents(doc INTEGER PRIMARY KEY, id BLOB NOT NULL UNIQUE);"
    "CREATE VIRTUAL TABLE words USING fts5(text, tokenize = 'unicode61 remove_diacritics 0');"
    "COMMIT;";

constexpr const char* kInsertDocument = "INSERT INTO documents(id) VALUES (?1)";
constexpr const char* kInsertWords = "INSERT INTO words(rowid, text) VALUES (?1, ?2)";
// This finds the rowid through documents, so it must run before kDeleteDocument removes the row it
// looks up.
constexpr const char* kDeleteWords =
    "DELETE FROM words WHERE rowid IN (SELECT doc FROM documents WHERE id = ?1)";
constexpr const char* kDeleteDocument = "DELETE FROM documents WHERE id = ?1";
// The inner query ranks, breaks ties by ascending doc and applies the limit. The outer query sorts
// again in the same order, because the join does not promise to keep it.
constexpr const char* kSearch =
    "SELECT d.id, m.score FROM"
    " (SELECT rowid AS doc, vesk_bm25(words, ?2) AS score FROM words WHERE words MATCH ?1"
    "  ORDER BY score DESC, doc LIMIT ?3) AS m"
    " JOIN documents AS d ON d.doc = m.doc ORDER BY m.score DESC, m.doc";

// A text of nullopt queues a deletion.
struct PendingChange {
  std::string id;
  std::optional<std::string> text;
};

}  // namespace

struct ReferenceTextIndex::State {
  ReferenceWordSplitter splitter;
  std::optional<SqliteConnection> connection;
  std::optional<SqliteStatement> insert_document, insert_words, delete_words, delete_document;
  std::optional<SqliteStatement> search;
  std::vector<PendingChange> pending;

  ~State() {
    // Statements go before their connection.
    insert_document.reset();
    insert_words.reset();
    delete_words.reset();
    delete_document.reset();
    search.reset();
    connection.reset();
  }
};

ReferenceTextIndex::ReferenceTextIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReferenceTextIndex::ReferenceTextIndex(ReferenceTextIndex&&) noexcept = default;
ReferenceTextIndex& ReferenceTextIndex::operator=(ReferenceTextIndex&&) noexcept = default;
ReferenceTextIndex::~ReferenceTextIndex() = default;

Result<ReferenceTextIndex> ReferenceTextIndex::open() {
  auto splitter = ReferenceWordSplitter::create();
  if (!splitter) return std::unexpected(splitter.error());
  // Only the splitter is set here; the connection and statements are filled in below, and the
  // connection must come before the statements that borrow it.
  auto state = std::unique_ptr<State>(new State{std::move(*splitter), {}, {}, {}, {}, {}, {}, {}});
  auto connection = SqliteConnection::open(":memory:");
  if (!connection) return std::unexpected(connection.error());
  state->connection.emplace(std::move(*connection));
  const SqliteConnection& c = *state->connection;
  if (auto ready = c.execute(kSchema); !ready) return std::unexpected(ready.error());
  // The BM25 function is registered before the statements are prepared, since kSearch calls it.
  fts5_api* api = fts5_api_of(c);
  if (!api) return Fail(ErrorCode::Internal, "no full-text extension");
  if (auto registered = register_bm25_rank(api); !registered) {
    return std::unexpected(registered.error());
  }
  const std::pair<std::optional<SqliteStatement>*, const char*> statements[] = {
      {&state->insert_document, kInsertDocument}, {&state->insert_words, kInsertWords},
      {&state->delete_words, kDeleteWords},       {&state->delete_document, kDeleteDocument},
      {&state->search, kSearch}};
  for (const auto& [slot, sql] : statements) {
    auto statement = SqliteStatement::prepare(c, sql);
    if (!statement) return std::unexpected(statement.error());
    slot->emplace(std::move(*statement));
  }
  return ReferenceTextIndex(std::move(state));
}

void ReferenceTextIndex::delete_document(std::string_view id) {
  // Nothing is visible to search until commit.
  state_->pending.push_back({std::string(id), std::nullopt});
}

void ReferenceTextIndex::index_document(std::string_view id, std::string_view text) {
  state_->pending.push_back({std::string(id), std::string(text)});
}

Result<void> ReferenceTextIndex::apply_pending() {
  for (const PendingChange& change : state_->pending) {
    // Every change first removes any rows for its id, so indexing an id again replaces it, and for
    // each id the last queued change wins.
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
    // The documents row just inserted supplies the doc number, which becomes the full-text rowid;
    // this joins the two tables.
    const int64_t doc = sqlite3_last_insert_rowid(state_->connection->get());
    SqliteStatement& words = *state_->insert_words;
    words.reset();
    if (auto bound = words.bind_int(1, doc); !bound) return bound;
    if (auto bound = words.bind_text(2, *change.text); !bound) return bound;
    if (auto done = words.run(); !done) return done;
  }
  return {};
}

Result<void> ReferenceTextIndex::commit() {
  const SqliteConnection& connection = *state_->connection;
  // If BEGIN fails, nothing is applied and the queue stays for the next commit.
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return begun;
  Result<void> done = apply_pending();
  if (done) done = connection.execute("COMMIT");
  if (!done) {
    // Rolls back only if a transaction is still open. The queue is kept, so the next commit
    // applies every change again from the start.
    if (!sqlite3_get_autocommit(connection.get())) (void)connection.execute("ROLLBACK");
    return done;
  }
  state_->pending.clear();
  return {};
}

Result<std::vector<std::string>> ReferenceTextIndex::analyze(std::string_view text) const {
  return state_->splitter.split(text);
}

Result<std::vector<TextHit>> ReferenceTextIndex::search(std::string_view query, size_t limit) {
  auto compiled =
      compile_text_query(query, [this](std::string_view text) { return analyze(text); });
  if (!compiled) return std::unexpected(compiled.error());
  std::vector<TextHit> hits;
  // A compiled query that matches nothing, or a limit of 0, returns no hits without running SQL.
  if (!*compiled || limit == 0) return hits;
  SqliteStatement& search = *state_->search;
  search.reset();
  Result<void> bound = search.bind_text(1, (*compiled)->match);
  if (bound) bound = search.bind_text(2, (*compiled)->scoring);
  // Clamps limits beyond the range of int64, such as SIZE_MAX, to INT64_MAX.
  if (bound) bound = search.bind_int(3, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
  if (!bound) return std::unexpected(bound.error());
  for (;;) {
    auto row = search.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The SQL score is a double, narrowed to the float that TextHit holds.
    hits.emplace_back(std::string(search.column_blob(0)),
                      static_cast<float>(search.column_double(1)));
  }
  // Resetting here leaves the statement idle between searches.
  search.reset();
  return hits;
}

}  // namespace vesk
