// Saving a host's rows from its live state and reading them back.
#include "core/guild/index.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "base/log.hpp"
#include "core/guild/host.hpp"
#include "core/guild/python_seal.hpp"
#include "core/guild/test_util.hpp"
#include "core/profile/db.hpp"
#include "core/profile/seal.hpp"
#include "core/profile/test_util.hpp"

namespace core::guild::brindle_case_core_guild_index_save_test {
namespace {

namespace asio = boost::asio;
// Written in normalised form because save passes it to find_host_conn, which does not normalise.
// The port shows that it is part of the row key.
constexpr const char* kSaveOrigin = "https://g.example:8443";

wire::GuildFull guild(std::string id) { return testing::voiced_guild(std::move(id)); }

// Runs the coroutines on a real runtime against a real profile store. host_ is the live entry the
// tests change, and save() and load() block until the database work is done.
class IndexSave : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(*t_.core);
    ASSERT_TRUE(store_);
    host_ = host_entry(*t_.core, kSaveOrigin, std::nullopt)->first;
  }

  // Replaces the whole guild list and sets the user id and ready_once, the two things save
  // requires.
  void ready(std::vector<wire::GuildFull> guilds) {
    wire::gateway::Ready r;
    r.user_id = "u-me";
    r.guilds = std::move(guilds);
    state_apply_ready(*host_, std::move(r));
  }

  template <class A>
  auto run(A a) {
    // Blocks the test thread until the coroutine has finished on the runtime's threads; an
    // exception from it is thrown again here.
    return asio::co_spawn(rt_.executor(), std::move(a), asio::use_future).get();
  }
  // Goes past schedule_save, so no pending mark is set.
  void save() { run(index::save(t_.core, kSaveOrigin)); }
  // Records a failure when the load fails and returns an empty list, so a test that expects a
  // failing load has to call index::load itself.
  std::vector<IndexedGuild> load() {
    auto got = run(index::load(store_));
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : std::vector<IndexedGuild>{};
  }
  static std::vector<std::string> ids(const std::vector<IndexedGuild>& v) {
    std::vector<std::string> out;
    for (const auto& g : v) out.push_back(g.origin + " " + g.full.guild.id);
    return out;
  }

  // Declared first and therefore destroyed last, so the executor outlives the core, the store and
  // the host below.
  base::Runtime rt_{2};
  platform::testing::TempDir dir_;
  testing::TestCore t_;
  std::shared_ptr<profile::ProfileStore> store_;
  HostPtr host_;
};

TEST_F(IndexSave, WritesTheReadyGuildsWithoutVoiceAndReadsThemBack) {
  save();
  EXPECT_TRUE(load().empty()) << "no ready yet: nothing written";
  // Given as G2, G1 and expected back as G1, G2: the order comes from the query, not from the
  // host's list.
  ready({guild("G2"), guild("G1")});
  save();
  auto got = load();
  EXPECT_EQ(ids(got), (std::vector<std::string>{std::string(kSaveOrigin) + " G1", std::string(kSaveOrigin) + " G2"}));
  for (const auto& g : got) {
    EXPECT_TRUE(g.full.voice_states.empty());
    EXPECT_EQ(g.user_id, "u-me");
    EXPECT_GT(g.ready_at, 0);
  }
  // The saved copies have no voice states, so this makes sure that they were left out of the copy
  // and not removed from the state.
  EXPECT_EQ(host_->state.borrow()->guilds[0].voice_states.size(), 1u) << "the live state keeps its voice states";

  ready({guild("G3")});
  save();
  EXPECT_EQ(ids(load()), (std::vector<std::string>{std::string(kSaveOrigin) + " G3"})) << "a guild no longer listed goes";
  // An empty ready still sets ready_once, so the save goes ahead, deletes the origin's rows and
  // inserts none.
  ready({});
  save();
  EXPECT_TRUE(load().empty()) << "a ready without guilds deletes every row";
}

TEST_F(IndexSave, NothingIsWrittenForARemovedOrResetHost) {
  ready({guild("G1")});
  save();
  ready({guild("G2")});
  // Clears ready_once, so the save returns before it touches the database. G1 from the first save
  // remains, and G2 never gets in.
  state_reset(*host_);
  save();
  EXPECT_EQ(ids(load()), (std::vector<std::string>{std::string(kSaveOrigin) + " G1"}));
  ready({guild("G2")});
  // The state is ready this time, but save looks the host up in the table and finds none; the
  // reference in host_ does not count.
  remove_host(*t_.core, kSaveOrigin);
  save();
  EXPECT_EQ(ids(load()), (std::vector<std::string>{std::string(kSaveOrigin) + " G1"}));
}

TEST_F(IndexSave, LoadSkipsMovedAndTamperedRows) {
  ready({guild("G1"), guild("G2")});
  save();
  // G2's sealed value copied into a row of another guild and of another host, and G1 tampered.
  auto moved = [](profile::Connection& c) -> profile::DbResult<void> {
    if (auto r = c.execute("INSERT INTO guild_index SELECT origin, 'G9', sealed, ready_at FROM guild_index "
                           "WHERE guild_id = 'G2'");
        !r)
      return r;
    if (auto r = c.execute("INSERT INTO guild_index SELECT 'https://h.example', guild_id, sealed, ready_at "
                           "FROM guild_index WHERE guild_id = 'G2'");
        !r)
      return r;
    // Same length, other bytes: the row is still well formed for the database and only the
    // unsealing can tell.
    return c.execute("UPDATE guild_index SET sealed = CAST(zeroblob(length(sealed)) AS BLOB) WHERE guild_id = 'G1' "
                     "AND origin = 'https://g.example:8443'");
  };
  ASSERT_TRUE(run(store_->pool().run(moved)).has_value());
  // Four rows are in the table. G9 and the one of h.example hold a value sealed under another row
  // key, G1 is overwritten, and G2 alone still opens.
  EXPECT_EQ(ids(load()), (std::vector<std::string>{std::string(kSaveOrigin) + " G2"}));
}

// Rows another writer sealed (python3-nacl) and put into the database file
// with the sqlite3 shell: the load lists the good ones beside ours and skips
// the tampered and foreign ones; our next save of the origin replaces all of
// the origin's rows and leaves the other host's.
TEST_F(IndexSave, PythonSealedRowsInTheFileLoadBesideOurs) {
  if (!testing::have_python_nacl()) GTEST_SKIP() << "no /usr/bin/python3 with python3-nacl on this machine";
  ready({guild("G1"), guild("G2")});
  save();

  // key has to equal the storage key of the store under test, otherwise G3 and H1 would not open.
  // foreign_key differs from it in every byte, as 0x80 is added to each.
  std::vector<std::uint8_t> key(profile::kStorageKeyBytes), foreign_key(profile::kStorageKeyBytes);
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    foreign_key[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  const std::string other_host = "https://h.example";
  // Voice states are cleared to match what save itself writes.
  auto value = [](const std::string& id, const std::string& user) {
    wire::GuildFull g = guild(id);
    g.voice_states.clear();
    return json::to_json(wire::IndexValue{1, user, std::move(g)});
  };
  // Spells the row key out by hand instead of calling index_row_key, so a change to that format
  // makes this test fail.
  auto seal = [&](std::span<const std::uint8_t> k, const std::string& origin, const std::string& id,
                  const std::string& text) { return testing::python_seal(dir_.path(), k, origin + "|" + id, text); };
  auto tampered = seal(key, kSaveOrigin, "G4", value("G4", "u-me"));
  // Flips a single bit behind the nonce. Nonce and length stay as they were, so the row fails on
  // its contents alone.
  tampered[profile::kSealNonceBytes + 5] ^= 0x20;
  struct Row {
    std::string origin, guild_id;
    std::vector<std::uint8_t> sealed;
  };
  const std::vector<Row> rows = {
      {kSaveOrigin, "G3", seal(key, kSaveOrigin, "G3", value("G3", "u-py"))},
      {other_host, "H1", seal(key, other_host, "H1", value("H1", "u-other"))},
      {kSaveOrigin, "G4", tampered},
      {kSaveOrigin, "G5", seal(foreign_key, kSaveOrigin, "G5", value("G5", "u-me"))},     // another profile's key
      {kSaveOrigin, "G6", seal(key, other_host, "G6", value("G6", "u-me"))},          // sealed for another host's row
      {kSaveOrigin, "G7", seal(key, kSaveOrigin, "G7", value("G8", "u-me"))},             // names another guild
  };
  std::string sql;
  for (const auto& r : rows) {
    sql += "INSERT INTO guild_index (origin, guild_id, sealed, ready_at) VALUES ('" + r.origin + "', '" + r.guild_id +
           "', X'" + testing::hex(r.sealed) + "', 1700000123);";
  }
  profile::testing::sqlite3(t_.core->profile.dir / "profile.db", sql);

  // Capturing starts after the save, so the count below covers the load only.
  base::log::ScopedCapture logs;
  auto got = load();
  EXPECT_EQ(ids(got), (std::vector<std::string>{std::string(kSaveOrigin) + " G1", std::string(kSaveOrigin) + " G2",
                                                std::string(kSaveOrigin) + " G3", other_host + " H1"}));
  // G4, G5 and G6 fail to unseal and are logged. G7 unseals, but its value names G8, so it is
  // dropped without this message.
  EXPECT_EQ(logs->with_message("guild index row does not unseal: skipped").size(), 3u);
  for (const auto& g : got) {
    if (g.full.guild.id == "G3") {
      EXPECT_EQ(g.user_id, "u-py");
      EXPECT_EQ(g.full.guild.name, "name of G3");
      EXPECT_EQ(g.ready_at, 1700000123);
    } else if (g.full.guild.id == "H1") {
      EXPECT_EQ(g.user_id, "u-other");
    } else {
      EXPECT_EQ(g.user_id, "u-me");
    }
  }

  ready({guild("G2")});
  save();
  // The delete goes by origin and opens nothing, so it takes the readable G1 and G3 as well as the
  // rows that never opened. H1 belongs to the other origin and stays.
  EXPECT_EQ(ids(load()), (std::vector<std::string>{std::string(kSaveOrigin) + " G2", other_host + " H1"}));
}

// Our table never holds a row without its ready time; one in a table made
// otherwise cannot be read, and fails the load as any other column does
// instead of reading as a ready in 1970 (which is what a clock before 1970 writes).
TEST_F(IndexSave, ARowWithoutItsReadyTimeFailsTheLoad) {
  ready({guild("G1"), guild("G2")});
  save();
  // Rebuilds the table without constraints so that it accepts a NULL, which only G2 gets; G1 stays
  // readable.
  auto loose = [](profile::Connection& c) {
    return c.execute(
        "ALTER TABLE guild_index RENAME TO saved; "
        "CREATE TABLE guild_index (origin TEXT, guild_id TEXT, sealed BLOB, ready_at INTEGER); "
        "INSERT INTO guild_index SELECT origin, guild_id, sealed, "
        "CASE guild_id WHEN 'G2' THEN NULL ELSE ready_at END FROM saved; "
        "DROP TABLE saved;");
  };
  ASSERT_TRUE(run(store_->pool().run(loose)).has_value());
  // Calls index::load directly because the fixture's load() counts a failure as a test error. One
  // bad column is enough to lose G1 as well.
  auto got = run(index::load(store_));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(to_string(got.error()).find("ready_at"), std::string::npos) << to_string(got.error());

  // 0 is a time like any other, so both rows load again; what failed before was the NULL.
  auto dated = [](profile::Connection& c) { return c.execute("UPDATE guild_index SET ready_at = 0"); };
  ASSERT_TRUE(run(store_->pool().run(dated)).has_value());
  EXPECT_EQ(ids(load()), (std::vector<std::string>{std::string(kSaveOrigin) + " G1", std::string(kSaveOrigin) + " G2"}));
}

TEST_F(IndexSave, MergedSavesStoreTheLatestState) {
  ready({guild("G1")});
  for (int i = 0; i < 20; ++i) {
    // The ids run from G0 to G19. G1 is listed already and is replaced in place, so the state ends
    // with 20 guilds, not 21.
    state_upsert_guild(*host_, guild("G" + std::to_string(i)));
    // How many of these calls start a save depends on timing, since one that finds the origin
    // pending returns at once. The rows in the end do not depend on it.
    index::schedule_save(rt_.executor(), t_.core, kSaveOrigin);
  }
  // The last save runs after every scheduled one: it finds the lock free only then.
  save();
  EXPECT_EQ(load().size(), 20u);
  // schedule_save and save touch the set under this mutex, so the test takes it too.
  std::lock_guard l(t_.core->guild_index_pending_mu);
  // A mark left behind would make every later schedule_save of this origin return without saving.
  EXPECT_TRUE(t_.core->guild_index_pending.empty());
}

}  // namespace
}  // namespace core::guild
