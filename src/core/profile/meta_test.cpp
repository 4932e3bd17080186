/*
 * Checks the row functions against a real database file in a scratch folder. The fixture opens the
 * database, and the tests call the functions through `run`. Many of them also set up or read rows
 * through `shell`, which works on the file without the functions under test. The last test damages
 * the schema on purpose to see how database errors arrive at the caller.
 */
#include "core/profile/meta.hpp"

#include "core/profile/db.hpp"
#include "core/profile/test_util.hpp"

#include <gtest/gtest.h>

namespace core::profile::brindle_case_core_profile_meta_test {
namespace {

using testing::run_sync;
using testing::sqlite3;
using testing::TempDir;

// Drops the value type, so that results of different functions fit in one table of cases.
template <class T>
std::optional<CoreError> error_of(const std::expected<T, CoreError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A migrated profile database in a scratch folder, and a way to run one
// coroutine against it.
class Rows : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use `pool_` without
  // checking it.
  void SetUp() override {
    auto p = run_sync(open_db(dir_.path()));
    ASSERT_TRUE(p) << to_string(p.error());
    pool_ = std::move(*p);
  }
  // Lets go of the database while the scratch folder's object still exists.
  void TearDown() override { pool_.reset(); }

  // `f` gets a copy of the pool and returns the awaitable unstarted. The functions under test take
  // their arguments by value, so nothing in it refers back to the lambda.
  template <class F>
  auto run(F f) {
    return run_sync(f(*pool_));
  }
  // Shows what is really stored, including the column type, which the functions' own reads would
  // hide.
  std::string shell(const std::string& sql) { return sqlite3(dir_ / "profile.db", sql); }

  TempDir dir_;
  std::optional<Pool> pool_;
};

TEST_F(Rows, MetaSetAndGet) {
  // `value()` throws on an error, so this passes only if the missing row is reported as a success
  // holding none.
  EXPECT_EQ(run([](Pool p) { return meta_get(p, "binding"); }).value(), std::nullopt);

  ASSERT_TRUE(run([](Pool p) { return meta_set(p, "binding", Bytes{1, 2, 3}); }));
  ASSERT_TRUE(run([](Pool p) { return meta_set(p, "binding", Bytes{9}); }));
  EXPECT_EQ(run([](Pool p) { return meta_get(p, "binding"); }).value(), Bytes{9});
  // A single line of output proves that the second write replaced the first row instead of adding
  // one; 09 is the byte 9 in hex.
  EXPECT_EQ(shell("SELECT key, hex(value), typeof(value) FROM meta;"), "binding|09|blob\n");

  // An empty value is an empty BLOB, read back as present and empty.
  ASSERT_TRUE(run([](Pool p) { return meta_set(p, "replaced", Bytes{}); }));
  EXPECT_EQ(shell("SELECT typeof(value), length(value) FROM meta WHERE key = 'replaced';"), "blob|0\n");
  // An empty value has to differ from no row at all, which the first check of this test expects as
  // none.
  EXPECT_EQ(run([](Pool p) { return meta_get(p, "replaced"); }).value(), Bytes{});
}

TEST_F(Rows, HostGet) {
  shell("INSERT INTO hosts (origin, kind, pin, instance_id, added_at) VALUES "
        "('https://a.example', 'account', 'PIN', 'inst-1', 1), "
        "('https://b.example:8443', 'community', NULL, NULL, 2);");
  struct Case {
    std::string origin;
    std::optional<HostRow> row;
  } cases[] = {
      {"https://a.example", HostRow{"https://a.example", "account", "PIN", "inst-1"}},
      {"https://b.example:8443", HostRow{"https://b.example:8443", "community", std::nullopt, std::nullopt}},
      {"https://A.example", std::nullopt},
      {"https://c.example", std::nullopt},
  };
  // The spelling with a capital A finds nothing although the lower-case origin has a row, so the
  // lookup does not fold case.
  for (const auto& c : cases) {
    auto r = run([&](Pool p) { return host_get(p, c.origin); });
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(*r, c.row) << c.origin;
  }
}

TEST_F(Rows, UpsertAccountHost) {
  // A row of another kind with its own pin and the extras a guild host keeps.
  shell("INSERT INTO hosts (origin, kind, pin, instance_id, transition_key, transition_seq, lan_hint, "
        "connect_override, added_at) VALUES ('https://g.example', 'community', 'OWN', NULL, 'tk', 4, 'lan', 'co', 7), "
        "('https://b.example', 'both', NULL, 'inst-old', NULL, 0, NULL, NULL, 8);");
  struct Case {
    std::string origin;
    std::optional<std::string> pin;
    // The fields follow the SELECT below: kind, pin, instance id, added_at, transition key, LAN
    // hint, sequence, override. For the guild host, "account|OWN|inst|7|tk|lan|4|co" means that
    // the kind changed, the pin was kept, the NULL instance id was filled, and the time stayed 7
    // instead of 100.
    std::string row;  // after the upsert
  } cases[] = {
      {"https://new.example", "PIN", "account|PIN|inst|100|||0|"},
      {"https://nopin.example", std::nullopt, "account|NULL|inst|100|||0|"},
      {"https://g.example", "PIN", "account|OWN|inst|7|tk|lan|4|co"},
      {"https://b.example", "PIN", "account|PIN|inst-old|8|||0|"},
  };
  for (const auto& c : cases) {
    auto r = run([&](Pool p) { return upsert_account_host(p, c.origin, c.pin, "inst", 100); });
    ASSERT_TRUE(r) << to_string(r.error());
    // `ifnull` spells out a missing pin, which the shell would otherwise print just like an empty
    // one.
    EXPECT_EQ(shell("SELECT kind, ifnull(pin, 'NULL'), instance_id, added_at, transition_key, lan_hint, "
                    "transition_seq, connect_override FROM hosts WHERE origin = '" + c.origin + "';"),
              c.row + "\n")
        << c.origin;
  }
}

TEST_F(Rows, Settings) {
  EXPECT_EQ(run([](Pool p) { return setting_get(p, "language"); }).value(), std::nullopt);
  ASSERT_TRUE(run([](Pool p) { return setting_set(p, "language", "fr"); }));
  ASSERT_TRUE(run([](Pool p) { return setting_set(p, "language", "system"); }));
  EXPECT_EQ(run([](Pool p) { return setting_get(p, "language"); }).value(), "system");
  // An empty text is a value like any other and must leave a row behind; the call with none
  // further down removes it.
  ASSERT_TRUE(run([](Pool p) { return setting_set(p, "mic_device_id", ""); }));
  EXPECT_EQ(shell("SELECT key, quote(value) FROM settings ORDER BY key;"), "language|'system'\nmic_device_id|''\n");
  ASSERT_TRUE(run([](Pool p) { return setting_set(p, "mic_device_id", std::nullopt); }));
  EXPECT_EQ(run([](Pool p) { return setting_get(p, "mic_device_id"); }).value(), std::nullopt);
  // Only "language" is left, so the removal did not reach past its own key.
  EXPECT_EQ(shell("SELECT count(*) FROM settings;"), "1\n");
}

// Failures of every kind reach the caller as `internal` with the text.
TEST_F(Rows, FailuresBecomeInternal) {
  // A hand-made, non-strict hosts table lets a column hold the wrong type.
  shell("DROP TABLE hosts; CREATE TABLE hosts (origin TEXT, kind, pin, instance_id, added_at);"
        "INSERT INTO hosts VALUES ('https://x', 5, NULL, NULL, 0), ('https://y', 'account', X'00', NULL, 0);"
        "DROP TABLE settings;");
  // The calls run while the table is being built, one after another; the loop only compares what
  // they returned.
  struct Case {
    std::string name;
    std::optional<CoreError> got;
    std::string detail;
  } cases[] = {
      {"kind", error_of(run([](Pool p) { return host_get(p, "https://x"); })),
       "error occurred while decoding column \"kind\": expected TEXT, found INTEGER"},
      {"pin", error_of(run([](Pool p) { return host_get(p, "https://y"); })),
       "error occurred while decoding column \"pin\": expected TEXT or NULL, found BLOB"},
      {"settings", error_of(run([](Pool p) { return setting_get(p, "language"); })),
       "error returned from database: (code: 1) no such table: settings"},
  };
  for (const auto& c : cases) {
    // None here means that the call succeeded. The test must stop then, as the lines below read
    // the error.
    ASSERT_TRUE(c.got) << c.name;
    EXPECT_EQ(c.got->code, CoreErrorCode::Internal);
    EXPECT_EQ(c.got->server, std::nullopt);
    // The full text is compared. The first row fails on its integer `kind`; the second has a sound
    // `kind` and gets as far as the BLOB in `pin`.
    EXPECT_EQ(c.got->detail, c.detail);
  }
}

}  // namespace
}  // namespace core::profile
