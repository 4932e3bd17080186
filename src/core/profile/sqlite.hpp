#pragma once
// A thin, synchronous layer over one SQLite connection: its errors, its cache
// of prepared statements and a borrowed statement with typed column reads.
// Everything here runs on the connection's own worker thread (see pool.hpp).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace core::profile {

struct DbError {
  enum class Kind {
    // SQLite refused something: opening the file, a pragma, a statement.
    database,
    // No connection became free within the acquire limit.
    pool_timed_out,
    // The pool was closed before a connection could be handed out.
    pool_closed,
    // A column holds a value of another type than the one read.
    column_decode,
    // A column read by name is not in the result.
    column_not_found,
    // The connection's worker thread could not be started.
    worker,
  };
  Kind kind = Kind::database;
  // SQLite's extended result code (database) or the errno (worker).
  int code = 0;
  // SQLite's message, the decoding fault or the system's message.
  std::string message;
  // The column concerned (column_decode, column_not_found).
  std::string column;

  static DbError timed_out() { return {Kind::pool_timed_out, 0, {}, {}}; }
  static DbError closed() { return {Kind::pool_closed, 0, {}, {}}; }
  friend bool operator==(const DbError&, const DbError&) = default;
};

// "error returned from database: (code: 1) no such table: meta", ...
std::string to_string(const DbError& e);

template <class T>
using DbResult = std::expected<T, DbError>;

struct ConnectOptions {
  std::filesystem::path file;
  // Statements that meet another connection's lock retry for this long.
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache = 100;
  // Opens an existing file as it is: nothing created, no pragma run (for a
  // copy that is only checked, never used as a profile).
  bool as_found = false;
};

class Connection;

// A prepared statement borrowed from a connection's cache (or owned, when the
// same text is already borrowed). Reset and unbound when it goes away, so the
// next borrower starts clean.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. A failing bind is reported by step().
  Statement& bind(int i, std::string_view text);
  Statement& bind_blob(int i, std::span<const std::uint8_t> bytes);
  Statement& bind(int i, std::int64_t v);
  Statement& bind_null(int i);

  // True when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Steps to the end, ignoring rows.
  DbResult<void> run();

  DbResult<int> column_index(std::string_view name) const;
  // Typed reads of the current row; a NULL or a value of another storage
  // class is a decoding failure, except where the read is optional.
  DbResult<std::string> text(int col) const;
  DbResult<std::optional<std::string>> optional_text(int col) const;
  // TEXT or BLOB, as bytes.
  DbResult<std::vector<std::uint8_t>> bytes(int col) const;
  DbResult<std::int64_t> int64(int col) const;
  DbResult<std::optional<std::int64_t>> optional_int64(int col) const;

 private:
  friend class Connection;
  Statement(Connection& conn, sqlite3_stmt* stmt, bool* in_use);
  DbError decode_error(int col, std::string_view expected) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache entry's flag, or null when this statement is owned
  std::optional<DbError> bind_error_;
};

class Connection {
 public:
  // Opens (creating when missing) read-write, applies the busy timeout and
  // then the pragmas journal_mode=WAL, foreign_keys=ON, synchronous=NORMAL,
  // secure_delete=ON, in that order; `as_found`: read-write, the busy
  // timeout only.
  static DbResult<std::unique_ptr<Connection>> open(const ConnectOptions& opts);
  // Finalizes the cached statements and closes; no statement runs.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The cached statement for this text, prepared on first use.
  DbResult<Statement> prepare(std::string_view sql);
  // Runs a script of one or more statements; nothing is cached.
  DbResult<void> execute(std::string_view sql);

  // Whether an explicit transaction is open.
  bool in_transaction() const;
  std::size_t cached_statements() const { return lru_.size(); }
  sqlite3* handle() const { return db_; }
  // The handle's current error as a DbError.
  DbError error() const;

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use = false;
  };
  explicit Connection(sqlite3* db, std::size_t cache) : db_(db), capacity_(cache) {}
  void evict();

  sqlite3* db_;
  std::size_t capacity_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace core::profile
