/*
 * Exercises connections and statements against real database files, each test in its own temporary
 * directory. A test opens a connection through a throwing helper, prepares or executes SQL on it,
 * and checks values, result codes and complete error texts. The expected messages are literal, so
 * a change of wording in `to_string` fails here too. The cache test depends on statement
 * lifetimes: a statement goes back to the cache when its variable leaves scope.
 */
#include "core/profile/sqlite.hpp"

#include "core/profile/test_util.hpp"

#include <gtest/gtest.h>

namespace core::profile::brindle_case_core_profile_sqlite_test {
namespace {

using testing::TempDir;

// Throws on a failed open, so the test stops with SQLite's message instead of dereferencing an
// empty result.
std::unique_ptr<Connection> open_ok(const std::filesystem::path& file, std::size_t cache = 100) {
  ConnectOptions o;
  o.file = file;
  o.statement_cache = cache;
  auto c = Connection::open(o);
  if (!c) throw std::runtime_error(to_string(c.error()));
  return std::move(*c);
}

// Drops the value type, so that failures of differently typed reads fit in one table of cases.
template <class T>
std::optional<DbError> error_of(const DbResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Tries the integer read first, because `text` refuses an INTEGER: foreign_keys comes back as "1"
// that way, while the TEXT value "wal" fails the integer read and falls through to `text`. A NULL
// ends as "?".
std::string pragma(Connection& c, const std::string& name) {
  auto st = c.prepare("PRAGMA " + name);
  EXPECT_TRUE(st) << to_string(st.error());
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  auto t = st->optional_int64(0);
  if (t && *t) return std::to_string(**t);
  return st->text(0).value_or("?");
}

TEST(Connection, SettingsOfANewConnection) {
  TempDir dir;
  auto c = open_ok(dir / "x.db");
  EXPECT_EQ(pragma(*c, "journal_mode"), "wal");
  EXPECT_EQ(pragma(*c, "foreign_keys"), "1");
  EXPECT_EQ(pragma(*c, "synchronous"), "1");
  EXPECT_EQ(pragma(*c, "secure_delete"), "1");
  EXPECT_EQ(pragma(*c, "busy_timeout"), "5000");
  EXPECT_TRUE(std::filesystem::exists(dir / "x.db"));
}

TEST(Connection, OpenFailuresCarrySqliteTexts) {
  TempDir dir;
  // Long enough to hold a SQLite header but without its magic string, so the file opens and is
  // refused once SQLite reads it. The second case fails earlier, since SQLite creates a file but
  // not its parent directory.
  testing::write_file(dir / "junk.db", std::string(4096, 'x'));
  struct Case {
    std::filesystem::path file;
    std::string text;
  } cases[] = {
      {dir / "junk.db", "error returned from database: (code: 26) file is not a database"},
      {dir / "missing" / "x.db", "error returned from database: (code: 14) unable to open database file"},
  };
  for (const auto& c : cases) {
    ConnectOptions o;
    o.file = c.file;
    auto r = Connection::open(o);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().kind, DbError::Kind::database);
    EXPECT_EQ(to_string(r.error()), c.text);
  }
}

TEST(Connection, StatementFailureText) {
  TempDir dir;
  auto c = open_ok(dir / "x.db");
  // Table names are resolved while preparing, so this fails before any step.
  auto st = c->prepare("SELECT * FROM nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(to_string(st.error()), "error returned from database: (code: 1) no such table: nope");

  // STRICT makes SQLite enforce the column type; an ordinary table would store the text in the
  // BLOB column.
  ASSERT_TRUE(c->execute("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB NOT NULL) STRICT;"));
  auto ins = c->prepare("INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(ins);
  ins->bind(1, std::string_view("a")).bind(2, std::string_view("text into a blob"));
  auto r = ins->run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 3091);  // SQLITE_CONSTRAINT_DATATYPE
  EXPECT_EQ(to_string(r.error()),
            "error returned from database: (code: 3091) cannot store TEXT value in BLOB column t.v");
}

TEST(Connection, CachedStatementsAreReusedAndBounded) {
  TempDir dir;
  auto c = open_ok(dir / "x.db", 2);
  for (int i = 0; i < 3; ++i) {
    auto st = c->prepare("SELECT 1");
    ASSERT_TRUE(st);
  }
  EXPECT_EQ(c->cached_statements(), 1u);
  {
    // The same text borrowed twice at once: the second is a private copy.
    auto a = c->prepare("SELECT ?");
    auto b = c->prepare("SELECT ?");
    ASSERT_TRUE(a && b);
    a->bind(1, std::int64_t{1});
    b->bind(1, std::int64_t{2});
    ASSERT_TRUE(a->step().value() && b->step().value());
    EXPECT_EQ(a->optional_int64(0).value(), 1);
    EXPECT_EQ(b->optional_int64(0).value(), 2);
  }
  EXPECT_EQ(c->cached_statements(), 2u);
  // With room for two, the least recently used "SELECT 1" makes way and "SELECT ?" stays cached
  // for the check below.
  ASSERT_TRUE(c->prepare("SELECT 3"));
  EXPECT_EQ(c->cached_statements(), 2u);
  // A reused statement starts unbound and reset.
  auto again = c->prepare("SELECT ?");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->step().value());
  // An unbound parameter reads as NULL; a binding left over from the block above would show as a
  // number.
  EXPECT_EQ(again->optional_int64(0).value(), std::nullopt);
}

TEST(Connection, TypedColumnReads) {
  TempDir dir;
  auto c = open_ok(dir / "x.db");
  auto st = c->prepare("SELECT 'a' AS t, NULL AS n, 7 AS i, X'' AS b, 2.5 AS r");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text(0).value(), "a");
  EXPECT_EQ(st->optional_text(1).value(), std::nullopt);
  // A zero-length blob is a value, not a NULL, and must read as empty bytes.
  EXPECT_EQ(st->bytes(3).value(), std::vector<std::uint8_t>{});
  EXPECT_EQ(st->column_index("i").value(), 2);

  struct Case {
    std::optional<DbError> got;
    std::string text;
  } cases[] = {
      {error_of(st->text(1)), "error occurred while decoding column \"n\": expected TEXT, found NULL"},
      {error_of(st->text(2)), "error occurred while decoding column \"i\": expected TEXT, found INTEGER"},
      {error_of(st->optional_text(4)),
       "error occurred while decoding column \"r\": expected TEXT or NULL, found REAL"},
      {error_of(st->column_index("zz")), "no column found for name: zz"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(k.got) << k.text;
    EXPECT_EQ(to_string(*k.got), k.text);
  }
}

}  // namespace
}  // namespace core::profile
