/*
 * Splits text into words with FTS5's "unicode61" tokenizer, created once with remove_diacritics 0
 * on a private in-memory connection. split runs that instance in query mode and copies each token
 * it emits. State owns the connection, the tokenizer's function table and the instance. Its
 * destructor deletes the instance in its body, which runs before the connection member is
 * destroyed.
 */
#include "reference_word_splitter.h"

#include <sqlite3.h>

#include <climits>
#include <optional>
#include <utility>

#include "sqlite_connection.h"

namespace vesk {

namespace {

std::unexpected<Error> unavailable() {
  return Fail(ErrorCode::Internal, "Text index: word tokenizer not available");
}

}  // namespace

struct ReferenceWordSplitter::State {
  std::optional<SqliteConnection> connection;
  fts5_tokenizer module{};
  Fts5Tokenizer* instance = nullptr;

  ~State() {
    // Only an instance that xCreate actually produced is deleted.
    if (instance) module.xDelete(instance);
  }
};

ReferenceWordSplitter::ReferenceWordSplitter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReferenceWordSplitter::ReferenceWordSplitter(ReferenceWordSplitter&&) noexcept = default;
ReferenceWordSplitter& ReferenceWordSplitter::operator=(ReferenceWordSplitter&&) noexcept = default;
ReferenceWordSplitter::~ReferenceWordSplitter() = default;

Result<ReferenceWordSplitter> ReferenceWordSplitter::create() {
  auto state = std::make_unique<State>();
  auto connection = SqliteConnection::open(":memory:");
  if (!connection) return std::unexpected(connection.error());
  state->connection.emplace(std::move(*connection));
  fts5_api* api = fts5_api_of(*state->connection);
  if (!api) return unavailable();
  void* context = nullptr;
  // Fills module with the tokenizer's functions and context with the pointer xCreate needs.
  if (api->xFindTokenizer(api, "unicode61", &context, &state->module) != SQLITE_OK) {
    return unavailable();
  }
  const char* arguments[] = {"remove_diacritics", "0"};
  if (state->module.xCreate(context, arguments, 2, &state->instance) != SQLITE_OK) {
    // Cleared so that the destructor never calls xDelete on a failed creation.
    state->instance = nullptr;
    return unavailable();
  }
  return ReferenceWordSplitter(std::move(state));
}

Result<std::vector<std::string>> ReferenceWordSplitter::split(std::string_view text) const {
  // xTokenize takes the length as an int.
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return Fail(ErrorCode::InvalidArgument, "Invalid query: text too long");
  }
  std::vector<std::string> tokens;
  // Token flags and byte offsets are ignored; only each token's text is kept, in the order
  // emitted.
  auto collect = [](void* out, int, const char* token, int length, int, int) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(token, length);
    return SQLITE_OK;
  };
  if (state_->module.xTokenize(state_->instance, &tokens, FTS5_TOKENIZE_QUERY, text.data(),
                               static_cast<int>(text.size()), collect) != SQLITE_OK) {
    return Fail(ErrorCode::Internal, "Text index: word tokenizer failed");
  }
  return tokens;
}

}  // namespace vesk
