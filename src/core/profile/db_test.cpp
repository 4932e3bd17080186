/*
 * Opens real profile.db files in temporary folders and compares the result with what the sqlite3
 * shell, a separate program, reads from them. Most tests follow one order: open once to get a
 * migrated database, close the pool, alter the file with the shell, open again, then look at the
 * error, the rows and the marker updates/schema.json. The last tests stay inside coroutines to
 * look at pooled connections and at a write lock held by another process.
 */
#include "core/profile/db.hpp"

#include "base/log.hpp"
#include "core/profile/meta.hpp"
#include "core/profile/migrate.hpp"
#include "core/profile/test_util.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

namespace core::profile::brindle_case_core_profile_db_test {
namespace {

using testing::run_sync;
using testing::sqlite3;
using testing::TempDir;

// Runs the coroutine to its end and hands the pool to the caller, so the database stays open for
// as long as the caller keeps the result.
std::expected<Pool, CoreError> open(const std::filesystem::path& folder, DbOptions o = {}) {
  return run_sync(open_db(folder, std::move(o)));
}

// Opens, checks success and closes the pool again.
void expect_opens(const std::filesystem::path& folder) {
  // A failed ASSERT returns from this helper only; the calling test goes on with the failure
  // recorded.
  auto pool = open(folder);
  ASSERT_TRUE(pool) << to_string(pool.error());
}

// A SHA-384 digest is 96 hex digits, so substr drops the file name that sha384sum prints after it.
// Upper case matches what SQLite's hex() returns.
std::string upper_sha384(const std::string& file) {
  auto out = testing::shell("sha384sum " + testing::quote(file)).substr(0, 96);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The script in the source tree, so the checksum stored by the program is compared with the file
// itself.
std::string script(const char* name) { return std::string(BRINDLE_SOURCE_DIR) + "/src/core/profile/migrations/" + name; }

TEST(OpenDb, NewDatabaseAsTheShellSeesIt) {
  TempDir dir;
  expect_opens(dir.path());
  auto db = dir / "profile.db";

  // WAL mode is kept in the database file, which is why a new connection from the shell sees it.
  EXPECT_EQ(sqlite3(db, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(sqlite3(db, "SELECT name, strict FROM pragma_table_list WHERE schema = 'main' AND name NOT LIKE "
                        "'sqlite_%' ORDER BY name;"),
            "guild_index|1\nhosts|1\nmeta|1\nschema_migrations|0\nsettings|1\n");
  // The stored checksum is the SHA-384 of the script's bytes, so editing an applied script, even
  // in a comment, makes existing databases fail with "has been modified".
  EXPECT_EQ(sqlite3(db, "SELECT version, description, success, hex(checksum), typeof(installed_on), "
                        "execution_time >= 0 FROM schema_migrations ORDER BY version;"),
            "101|m1 profile|1|" + upper_sha384(script("0101_m1_profile.sql")) + "|text|1\n" +
                "310|m3p|1|" + upper_sha384(script("0310_m3p.sql")) + "|text|1\n");
  // The tables' declared columns.
  EXPECT_EQ(sqlite3(db, "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ' ') "
                        "FROM pragma_table_info('hosts');"),
            "origin:TEXT:1:1 kind:TEXT:1:0 pin:TEXT:0:0 instance_id:TEXT:0:0 transition_key:TEXT:0:0 "
            "transition_seq:INTEGER:1:0 lan_hint:TEXT:0:0 connect_override:TEXT:0:0 added_at:INTEGER:1:0\n");
  EXPECT_EQ(sqlite3(db, "SELECT group_concat(name || ':' || pk, ' ') FROM pragma_table_info('guild_index');"),
            "origin:1 guild_id:2 sealed:0 ready_at:0\n");
  EXPECT_EQ(testing::read_file(dir / "updates/schema.json"), "{\"migration\":310}");
}

TEST(OpenDb, ReopeningRewritesNothing) {
  TempDir dir;
  expect_opens(dir.path());
  auto marker = dir / "updates/schema.json";
  auto rows = [&] { return sqlite3(dir / "profile.db", "SELECT * FROM schema_migrations;"); };
  // Make any rewrite visible in the time stamp.
  auto old = std::filesystem::last_write_time(marker) - std::chrono::hours(1);
  std::filesystem::last_write_time(marker, old);
  // The rows include the time and duration of each migration, so applying one again would show
  // even with the same version and checksum.
  auto before = rows();
  expect_opens(dir.path());
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(std::filesystem::last_write_time(marker), old);
  EXPECT_EQ(testing::read_file(marker), "{\"migration\":310}");
}

// Databases made or altered with the shell, each with its outcome.
TEST(OpenDb, CraftedDatabases) {
  struct Case {
    std::string name;
    // Run with the shell on profile.db of a folder opened once before (or
    // fresh when `fresh` is set).
    std::string sql;
    bool fresh;
    // Compared with the whole detail text, so rewording a migration error means changing these
    // rows.
    std::optional<std::string> error;  // the detail, or success
    std::string marker;                // the marker's content afterwards
    // The shell's output as it stands: one "version|success" line for each row, empty when the
    // table has none.
    std::string rows;                  // versions and success afterwards
    // For "only 101 applied" the first open has already written 310, the value expected at the
    // end. Setting the marker back to 101 proves that the second open wrote it.
    std::string marker_before = {};    // written over the marker before the open
  } cases[] = {
      {"changed checksum", "UPDATE schema_migrations SET checksum = X'00' WHERE version = 101;", false,
       "migration 101 was previously applied but has been modified", "{\"migration\":310}", "101|1\n310|1\n"},
      {"failed row", "UPDATE schema_migrations SET success = 0 WHERE version = 310;", false,
       "migration 310 is partially applied; fix it and remove its row from the schema_migrations table",
       "{\"migration\":310}", "101|1\n310|0\n"},
      {"two failed rows name the lowest", "UPDATE schema_migrations SET success = 0;", false,
       "migration 101 is partially applied; fix it and remove its row from the schema_migrations table",
       "{\"migration\":310}", "101|0\n310|0\n"},
      {"newer program's row 400",
       "INSERT INTO schema_migrations VALUES (400, 'later', CURRENT_TIMESTAMP, TRUE, X'AB', 5);", false,
       std::nullopt, "{\"migration\":400}", "101|1\n310|1\n400|1\n"},
      {"only 101 applied", "DROP TABLE guild_index; DELETE FROM schema_migrations WHERE version = 310;", false,
       std::nullopt, "{\"migration\":310}", "101|1\n310|1\n", "{\"migration\":101}"},
      {"guild_index made by hand",
       "DROP TABLE guild_index; DELETE FROM schema_migrations WHERE version = 310; "
       "CREATE TABLE guild_index (x);",
       false,
       "while executing migration 310: error returned from database: (code: 1) table guild_index already exists",
       "{\"migration\":310}", "101|1\n"},
      {"meta made by hand", "CREATE TABLE meta (x);", true,
       "while executing migration 101: error returned from database: (code: 1) table meta already exists", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = dir / "profile.db";
    if (!c.fresh) expect_opens(dir.path());
    sqlite3(db, c.sql);
    if (!c.marker_before.empty()) testing::write_file(dir / "updates/schema.json", c.marker_before);
    // Taken after the alterations and before the open, so a later difference can only come from
    // the open.
    auto dump = sqlite3(db, ".dump");
    auto r = open(dir.path());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, CoreErrorCode::Internal);
      EXPECT_EQ(r.error().server, std::nullopt);
      EXPECT_EQ(r.error().detail, *c.error);
    } else {
      ASSERT_TRUE(r) << to_string(r.error());
    }
    // The shell must see the file after the pool has let go of it, and assigning an error destroys
    // the pool held in r.
    r = std::unexpected(CoreError{});  // closes the pool
    EXPECT_EQ(testing::read_file(dir / "updates/schema.json"), c.marker);
    EXPECT_EQ(sqlite3(db, "SELECT version, success FROM schema_migrations ORDER BY version;"), c.rows);
    // A refused migration leaves nothing of itself behind.
    if (c.error && c.name != "meta made by hand") {
      // The fresh database is left out because the open adds an empty schema_migrations table to
      // it before migration 101 is refused.
      EXPECT_EQ(sqlite3(db, ".dump"), dump);
    }
  }
}

TEST(OpenDb, RefusedScriptRollsBackAndIsRetried) {
  TempDir dir;
  auto db = dir / "profile.db";
  sqlite3(db, "CREATE TABLE meta (x);");
  ASSERT_FALSE(open(dir.path()));
  // Migration 101 left neither its row nor its other tables.
  EXPECT_EQ(sqlite3(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
            "meta\nschema_migrations\n");

  // Once the hand-made table is gone, the next open applies 101 after all.
  sqlite3(db, "DROP TABLE meta;");
  expect_opens(dir.path());

  // The same for migration 310, with 101 already applied: the refusal must leave 101 in place, and
  // the retry has only 310 to run.
  sqlite3(db, "DROP TABLE guild_index; DELETE FROM schema_migrations WHERE version = 310; CREATE TABLE guild_index (x);");
  ASSERT_FALSE(open(dir.path()));
  sqlite3(db, "DROP TABLE guild_index;");
  expect_opens(dir.path());
  EXPECT_EQ(sqlite3(db, "SELECT version FROM schema_migrations ORDER BY version;"), "101\n310\n");
}

TEST(OpenDb, FilesThatCannotServe) {
  TempDir dir;
  testing::write_file(dir / "profile.db", "this is not a database, just some text long enough to be read\n");
  auto r = open(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CoreErrorCode::Internal);
  EXPECT_EQ(r.error().detail, "error returned from database: (code: 26) file is not a database");

  // SQLite creates a missing file but not a missing folder, and the open must not create one
  // either.
  r = open(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "error returned from database: (code: 14) unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(OpenDb, MarkerThatCannotBeWrittenIsOnlyLogged) {
  TempDir dir;
  // A plain file at this path keeps the marker's folder from being created, so writing the marker
  // fails while the database itself is fine.
  testing::write_file(dir / "updates", "a file where the folder should be");
  base::log::ScopedCapture cap;
  expect_opens(dir.path());
  auto recs = cap->with_message("update schema marker not written");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::log::Level::warn);
  EXPECT_EQ(recs[0].target, "vellum_core::profile");
  EXPECT_FALSE(recs[0].field("error").empty());
  EXPECT_EQ(testing::read_file(dir / "updates"), "a file where the folder should be");
}

TEST(OpenDb, EveryConnectionHasTheSettings) {
  TempDir dir;
  auto check = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto pool = co_await open_db(dir.path());
    EXPECT_TRUE(pool);
    EXPECT_EQ(pool->size(), 1u);
    std::vector<Lease> leases;
    std::vector<std::string> seen;
    // The leases are held together on purpose. Had each been given back before the next acquire,
    // the pool could have served all four from the one connection it opened with.
    for (int i = 0; i < 4; ++i) {
      auto l = co_await pool->acquire();
      EXPECT_TRUE(l);
      leases.push_back(std::move(*l));
    }
    EXPECT_EQ(pool->size(), 4u);
    for (auto& l : leases) {
      auto job = [](Connection& c) -> DbResult<std::string> {
        std::string out;
        // These settings belong to a connection, apart from journal_mode, so one set up
        // differently would show only when asked itself. The 5000 is the default busy_timeout of
        // DbOptions.
        for (const char* p : {"journal_mode", "foreign_keys", "synchronous", "secure_delete", "busy_timeout"}) {
          auto st = c.prepare(std::string("PRAGMA ") + p);
          if (!st) return std::unexpected(st.error());
          if (!st->step().value_or(false)) return std::string("no row");
          // Numbers are read as integers; journal_mode is a word, so it comes from the text
          // branch.
          auto n = st->optional_int64(0);
          out += (n && *n) ? std::to_string(**n) : st->text(0).value_or("?");
          out += ' ';
        }
        return out;
      };
      auto r = co_await l.run(job);
      seen.push_back(r.value_or("failed"));
    }
    co_return seen;
  };
  for (const auto& s : run_sync(check())) EXPECT_EQ(s, "wal 1 1 1 5000 ");
}

// Another process holds the write lock: a writer waits for it up to the busy
// timeout.
class HeldWriter {
 public:
  HeldWriter(const std::filesystem::path& db, double seconds) {
    // The pid is printed after BEGIN EXCLUSIVE, so once the constructor has read that line the
    // lock is held. The flush is needed because Python buffers output to a pipe and would
    // otherwise keep the line back during the sleep.
    std::string cmd = "exec /usr/bin/python3 -c " + testing::quote(
        "import os, sqlite3, sys, time\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('BEGIN EXCLUSIVE')\n"
        "print(os.getpid(), flush=True)\n"
        "time.sleep(float(sys.argv[2]))\n"
        "c.execute('COMMIT')\n") +
        " " + testing::quote(db.string()) + " " + std::to_string(seconds);
    pipe_ = ::popen(cmd.c_str(), "r");
    char line[32] = {};
    if (!pipe_ || !std::fgets(line, sizeof line, pipe_) || (pid_ = std::atoi(line)) <= 0) {
      throw std::runtime_error("python3 did not take the lock");
    }
  }
  // Ends the holder at once instead of waiting out its sleep.
  void stop() { ::kill(pid_, SIGTERM); }
  ~HeldWriter() {
    // pclose waits for the process to end, so without stop() this lasts until the sleep is over.
    if (pipe_) ::pclose(pipe_);
  }

 private:
  FILE* pipe_ = nullptr;
  pid_t pid_ = 0;
};

TEST(OpenDb, WriterHeldByAnotherProcessIsWaitedFor) {
  TempDir dir;
  expect_opens(dir.path());
  {
    // Half a second is well inside the default timeout of 5000 ms, so the write must wait and then
    // succeed.
    HeldWriter held(dir / "profile.db", 0.5);
    // The lambda is a temporary that lives until the end of this statement. run_sync finishes the
    // coroutine within it, so the captured references stay valid.
    auto r = run_sync([&]() -> asio::awaitable<std::expected<void, CoreError>> {
      auto pool = co_await open_db(dir.path());
      if (!pool) co_return std::unexpected(pool.error());
      Bytes value{1, 2, 3};
      co_return co_await meta_set(*pool, "k", value);
    }());
    EXPECT_TRUE(r) << to_string(r.error());
  }
  {
    // Thirty seconds is far beyond the 200 ms timeout below, so the write must give up while the
    // lock is still held.
    HeldWriter held(dir / "profile.db", 30);
    DbOptions quick;
    quick.busy_timeout = std::chrono::milliseconds(200);
    auto r = run_sync([&]() -> asio::awaitable<std::expected<void, CoreError>> {
      auto pool = co_await open_db(dir.path(), quick);
      if (!pool) co_return std::unexpected(pool.error());
      Bytes value{4};
      co_return co_await meta_set(*pool, "k", value);
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "error returned from database: (code: 5) database is locked");
    // Reading goes on beside the writer.
    auto read = run_sync([&]() -> asio::awaitable<std::expected<std::optional<Bytes>, CoreError>> {
      // Opening succeeds under the lock too: with no migration left to apply, it gets by without
      // the write lock.
      auto pool = co_await open_db(dir.path(), quick);
      if (!pool) co_return std::unexpected(pool.error());
      co_return co_await meta_get(*pool, "k");
    }());
    ASSERT_TRUE(read) << to_string(read.error());
    // The value from the first block, so the write that timed out changed nothing.
    EXPECT_EQ(*read, (Bytes{1, 2, 3}));
    // Ends the holder now; its destructor would otherwise wait out the rest of the 30 seconds.
    held.stop();
  }
}

}  // namespace
}  // namespace core::profile
