/*
 * Wraps a SQLite handle and its prepared statements and turns result codes into DbResult values.
 * Connection::prepare lends out statements from a least-recently-used cache, and the Statement
 * gives its own back when destroyed. Binding errors are kept in the Statement and come out at the
 * next step, so binds can be chained. A Statement points into its Connection and must be gone
 * before it.
 */
#include "core/profile/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace core::profile {

std::string to_string(const DbError& e) {
  switch (e.kind) {
    case DbError::Kind::database:
      return fmt::format("error returned from database: (code: {}) {}", e.code, e.message);
    case DbError::Kind::pool_timed_out:
      return "pool timed out while waiting for an open connection";
    case DbError::Kind::pool_closed:
      return "attempted to acquire a connection on a closed pool";
    case DbError::Kind::column_decode:
      return fmt::format("error occurred while decoding column \"{}\": {}", e.column, e.message);
    case DbError::Kind::column_not_found:
      return fmt::format("no column found for name: {}", e.column);
    case DbError::Kind::worker:
      return fmt::format("could not start the connection worker: {} (os error {})", e.message, e.code);
  }
  // Reached only for a value outside the enumeration. Without a default case the compiler can warn
  // when a new kind is not handled.
  return "database error";
}

namespace {

// Reads the latest error of the handle, so it has to run before the next call on it, finalize and
// close included. With a null handle, code and text come from rc alone.
DbError handle_error(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  // The handle's code can lag behind for failures that never touched it.
  if (code == SQLITE_OK) code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return {DbError::Kind::database, code, msg ? msg : sqlite3_errstr(code), {}};
}

std::string_view storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Connection& conn, sqlite3_stmt* stmt, bool* in_use)
    : conn_(&conn), stmt_(stmt), in_use_(in_use) {}

// The source loses its statement, so its destructor does nothing. Otherwise it would reset the
// statement and mark it free while the new owner still uses it.
Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), in_use_(o.in_use_), bind_error_(std::move(o.bind_error_)) {
  o.stmt_ = nullptr;
  o.in_use_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  // A flag means that the statement belongs to the cache: it is reset, which ends a read still
  // open, and its values are cleared so that the next borrower does not inherit them. Without a
  // flag it is a private copy and is destroyed.
  if (in_use_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go as soon as this
  // returns.
  int rc = sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // The first error is kept, as later ones may only follow from it.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = handle_error(conn_->handle(), rc);
  return *this;
}

Statement& Statement::bind_blob(int i, std::span<const std::uint8_t> bytes) {
  // A null pointer would bind NULL; an empty value must stay an empty BLOB.
  static const std::uint8_t empty = 0;
  const void* p = bytes.empty() ? &empty : bytes.data();
  int rc = sqlite3_bind_blob64(stmt_, i, p, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = handle_error(conn_->handle(), rc);
  return *this;
}

Statement& Statement::bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = handle_error(conn_->handle(), rc);
  return *this;
}

Statement& Statement::bind_null(int i) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = handle_error(conn_->handle(), rc);
  return *this;
}

// True means that a row is ready to read, false that the statement has ended. After a failed bind
// the statement is not run at all, and each call returns that same error.
DbResult<bool> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(handle_error(conn_->handle(), rc));
}

// Steps to the end and drops rows on the way, for statements run for their effect.
DbResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

// Compares exactly, case included, and takes the first match when two columns share a name. Works
// before the first step, as the columns are known once the statement is prepared.
DbResult<int> Statement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  return std::unexpected(DbError{DbError::Kind::column_not_found, 0, {}, std::string(name)});
}

// Looks at the type in the current row, so it must be called while the row is still there. An
// unnamed column is given by its number.
DbError Statement::decode_error(int col, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return {DbError::Kind::column_decode, 0,
          fmt::format("expected {}, found {}", expected, storage_class(sqlite3_column_type(stmt_, col))),
          name ? name : std::to_string(col)};
}

DbResult<std::string> Statement::text(int col) const {
  // Checked first because SQLite would convert silently: an integer 5 would come back as "5"
  // instead of an error.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(decode_error(col, "TEXT"));
  // The text is fetched before its length, so that the length is that of the UTF-8 form. Passing
  // the length keeps zero bytes inside the text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

DbResult<std::optional<std::string>> Statement::optional_text(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) return std::unexpected(decode_error(col, "TEXT or NULL"));
  auto t = text(col);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

// TEXT is taken too and returned as its raw UTF-8 bytes; numbers and NULL are errors.
DbResult<std::vector<std::uint8_t>> Statement::bytes(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) return std::unexpected(decode_error(col, "BLOB"));
  const auto* p = static_cast<const std::uint8_t*>(
      type == SQLITE_BLOB ? sqlite3_column_blob(stmt_, col) : static_cast<const void*>(sqlite3_column_text(stmt_, col)));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  // SQLite gives a null pointer for an empty BLOB, which is a valid empty value here.
  if (!p || n == 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(p, p + n);
}

DbResult<std::int64_t> Statement::int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(decode_error(col, "INTEGER"));
  return sqlite3_column_int64(stmt_, col);
}

DbResult<std::optional<std::int64_t>> Statement::optional_int64(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return std::unexpected(decode_error(col, "INTEGER or NULL"));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

// ---- Connection ----

DbResult<std::unique_ptr<Connection>> Connection::open(const ConnectOptions& opts) {
  sqlite3* db = nullptr;
  // Each connection is used by one thread at a time (its worker), so SQLite's
  // own per-connection mutex is not needed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  // With as_found a missing file is an error and is not created.
  if (!opts.as_found) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(opts.file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which has to be closed; the message is copied first
    // because it belongs to the handle.
    DbError e = handle_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here on conn owns the handle, so the early returns below close it.
  std::unique_ptr<Connection> conn(new Connection(db, opts.statement_cache));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(opts.busy_timeout.count()));
  // Leaves the file's journal mode and the other settings alone.
  if (opts.as_found) return conn;
  // The pragmas, in this order; journal_mode answers with a row, so each runs
  // as a statement stepped to the end.
  for (std::string_view pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON",
                                  "PRAGMA synchronous = NORMAL", "PRAGMA secure_delete = ON"}) {
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, pragma.data(), static_cast<int>(pragma.size()), &stmt, nullptr);
    if (rc == SQLITE_OK) {
      do rc = sqlite3_step(stmt);
      while (rc == SQLITE_ROW);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    // Taken before finalize, which can change the handle's error state.
    DbError e = rc != SQLITE_OK ? handle_error(db, rc) : DbError{};
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) return std::unexpected(std::move(e));
  }
  return conn;
}

// Statements go first; sqlite3_close_v2 would otherwise keep the handle alive until the last of
// them is finalized.
Connection::~Connection() {
  for (auto& e : lru_) sqlite3_finalize(e.stmt);
  sqlite3_close_v2(db_);
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (auto it = index_.find(sql); it != index_.end()) {
    auto entry = it->second;
    // Moves the entry to the front without copying it, so the iterators in index_ and the
    // addresses of its in_use flags stay valid.
    lru_.splice(lru_.begin(), lru_, entry);
    if (!entry->in_use) {
      entry->in_use = true;
      return Statement(*this, entry->stmt, &entry->in_use);
    }
    // Already borrowed (a nested use of the same text): hand out a private copy.
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(handle_error(db_, rc));
    // The null flag tells the Statement to finalize this copy instead of returning it to the
    // cache.
    return Statement(*this, stmt, nullptr);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return std::unexpected(handle_error(db_, rc));
  // Blank text or a lone comment prepares without error but yields no statement, and must not
  // enter the cache.
  if (!stmt) return std::unexpected(DbError{DbError::Kind::database, SQLITE_MISUSE, "empty statement", {}});
  // Entered as borrowed, so that evict() below passes over it even when the cache is full of other
  // borrowed statements.
  lru_.push_front(Entry{std::string(sql), stmt, true});
  index_.emplace(lru_.front().sql, lru_.begin());
  evict();
  return Statement(*this, stmt, &lru_.front().in_use);
}

// Walks from the back towards the front. With capacity 2 and the entries C (new, borrowed), B
// (free) and A (borrowed), A is passed over and B is dropped. If all are borrowed the cache stays
// too large until a later prepare of new text.
void Connection::evict() {
  // Least recently used first; a statement still borrowed is kept for now.
  auto it = lru_.end();
  while (lru_.size() > capacity_ && it != lru_.begin()) {
    --it;
    if (it->in_use) continue;
    // Done while the entry, and with it the text used for the lookup, still exists.
    index_.erase(it->sql);
    sqlite3_finalize(it->stmt);
    // erase returns the entry behind the removed one, so the next decrement lands on the one
    // before it.
    it = lru_.erase(it);
  }
}

// Runs a text of several statements one by one, outside the cache, and drops their rows. It stops
// at the first failure; what earlier statements did stays, unless the text opened a transaction
// that is later rolled back.
DbResult<void> Connection::execute(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(handle_error(db_, rc));
    // The tail points just past the statement prepared, which is where the next one starts.
    p = tail ? tail : end;
    if (!stmt) continue;  // white space or a comment
    do rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW);
    DbError e = rc != SQLITE_DONE ? handle_error(db_, rc) : DbError{};
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return std::unexpected(std::move(e));
  }
  return {};
}

// Asks SQLite instead of tracking BEGIN and COMMIT, since some errors roll a transaction back on
// their own.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

DbError Connection::error() const { return handle_error(db_, sqlite3_errcode(db_)); }

}  // namespace core::profile
