// Saving a host's rows from its live state and reading them back.
#include "core/guild/index.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "core/guild/host.hpp"
#include "core/guild/test_util.hpp"
#include "core/profile/db.hpp"
#include "core/profile/seal.hpp"
#include "core/profile/test_util.hpp"

namespace core::guild {
namespace {

namespace asio = boost::asio;
constexpr const char* kOrigin = "https://g.example:8443";

wire::GuildFull guild(std::string id) {
  wire::GuildFull g;
  g.guild.id = std::move(id);
  g.guild.name = "name of " + g.guild.id;
  wire::VoiceState v;
  v.guild_id = g.guild.id;
  v.user_id = "u1";
  v.channel_id = "c1";
  g.voice_states.push_back(v);
  return g;
}

class IndexSave : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = profile::testing::run_sync(profile::open_db(t_.core->profile.dir));
    ASSERT_TRUE(pool.has_value());
    base::SecretBytes key(profile::kStorageKeyBytes);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i);
    store_ = profile::ProfileStore::new_shared("p-1", *pool, std::move(key));
    ASSERT_TRUE(t_.core->profile.store.set(store_));
    host_ = host_entry(*t_.core, kOrigin, std::nullopt)->first;
  }

  void ready(std::vector<wire::GuildFull> guilds) {
    wire::gateway::Ready r;
    r.user_id = "u-me";
    r.guilds = std::move(guilds);
    state_apply_ready(*host_, std::move(r));
  }

  template <class A>
  auto run(A a) {
    return asio::co_spawn(rt_.executor(), std::move(a), asio::use_future).get();
  }
  void save() { run(index::save(t_.core, kOrigin)); }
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

  base::Runtime rt_{2};
  testing::TestCore t_;
  std::shared_ptr<profile::ProfileStore> store_;
  HostPtr host_;
};

TEST_F(IndexSave, WritesTheReadyGuildsWithoutVoiceAndReadsThemBack) {
  save();
  EXPECT_TRUE(load().empty()) << "no ready yet: nothing written";
  ready({guild("G2"), guild("G1")});
  save();
  auto got = load();
  EXPECT_EQ(ids(got), (std::vector<std::string>{std::string(kOrigin) + " G1", std::string(kOrigin) + " G2"}));
  for (const auto& g : got) {
    EXPECT_TRUE(g.full.voice_states.empty());
    EXPECT_EQ(g.user_id, "u-me");
    EXPECT_GT(g.ready_at, 0);
  }
  EXPECT_EQ(host_->state.borrow()->guilds[0].voice_states.size(), 1u) << "the live state keeps its voice states";

  ready({guild("G3")});
  save();
  EXPECT_EQ(ids(load()), (std::vector<std::string>{std::string(kOrigin) + " G3"})) << "a guild no longer listed goes";
  ready({});
  save();
  EXPECT_TRUE(load().empty()) << "a ready without guilds deletes every row";
}

TEST_F(IndexSave, NothingIsWrittenForARemovedOrResetHost) {
  ready({guild("G1")});
  save();
  ready({guild("G2")});
  state_reset(*host_);
  save();
  EXPECT_EQ(ids(load()), (std::vector<std::string>{std::string(kOrigin) + " G1"}));
  ready({guild("G2")});
  remove_host(*t_.core, kOrigin);
  save();
  EXPECT_EQ(ids(load()), (std::vector<std::string>{std::string(kOrigin) + " G1"}));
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
    return c.execute("UPDATE guild_index SET sealed = CAST(zeroblob(length(sealed)) AS BLOB) WHERE guild_id = 'G1' "
                     "AND origin = 'https://g.example:8443'");
  };
  ASSERT_TRUE(run(store_->pool().run(moved)).has_value());
  EXPECT_EQ(ids(load()), (std::vector<std::string>{std::string(kOrigin) + " G2"}));
}

TEST_F(IndexSave, MergedSavesStoreTheLatestState) {
  ready({guild("G1")});
  for (int i = 0; i < 20; ++i) {
    state_upsert_guild(*host_, guild("G" + std::to_string(i)));
    index::schedule_save(rt_.executor(), t_.core, kOrigin);
  }
  // The last save runs after every scheduled one: it finds the lock free only then.
  save();
  EXPECT_EQ(load().size(), 20u);
  std::lock_guard l(t_.core->guild_index_pending_mu);
  EXPECT_TRUE(t_.core->guild_index_pending.empty());
}

}  // namespace
}  // namespace core::guild
