// guild.list over a real profile database: live hosts by origin, then the
// stored guilds of the hosts without a live list (in the table or only
// remembered), and what the list leaves out.
#include "core/guild/ops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/guild/host.hpp"
#include "core/guild/known_hosts.hpp"
#include "core/guild/test_util.hpp"
#include "core/profile/db.hpp"
#include "core/profile/seal.hpp"
#include "core/profile/test_util.hpp"
#include "core/wire/sample.hpp"
#include "json/record.hpp"

namespace core::guild::brindle_case_core_guild_list_test {
namespace {

namespace asio = boost::asio;

constexpr const char* kPin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

wire::GuildFull guild(std::string id) { return testing::voiced_guild(std::move(id)); }

class GuildList : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(*t_.core);
    ASSERT_TRUE(store_);
    t_.core->guilds_started.store(true);
  }

  template <class A>
  auto run(A a) {
    return asio::co_spawn(rt_.executor(), std::move(a), asio::use_future).get();
  }

  HostPtr entry(const std::string& origin, std::optional<std::string> pin = std::nullopt) {
    return host_entry(*t_.core, origin, std::move(pin))->first;
  }
  static void ready(const HostPtr& h, std::string user, std::vector<wire::GuildFull> guilds) {
    wire::gateway::Ready r;
    r.user_id = std::move(user);
    r.guilds = std::move(guilds);
    state_apply_ready(*h, std::move(r));
  }
  // The host's rows as a ready left them, then the live list gone again.
  HostPtr stored(const std::string& origin, std::string user, std::vector<wire::GuildFull> guilds,
                 std::optional<std::string> pin = std::nullopt) {
    auto h = entry(origin, std::move(pin));
    ready(h, std::move(user), std::move(guilds));
    run(index::save(t_.core, origin));
    state_reset(*h);
    return h;
  }
  void remember(const std::string& origin, std::optional<std::string> pin) {
    remember_known_host(t_.core->known_hosts_mu, t_.core->profile.dir, origin, std::move(pin));
  }

  json::Value answer() { return run(guild::list(t_.core)); }
  std::vector<view::GuildView> list() {
    auto views = json::from_value<std::vector<view::GuildView>>(answer());
    EXPECT_TRUE(views.has_value());
    return views ? std::move(*views) : std::vector<view::GuildView>{};
  }

  // "host guild stale pinned user" per entry.
  static std::vector<std::string> lines(const std::vector<view::GuildView>& views) {
    std::vector<std::string> out;
    for (const auto& v : views) {
      out.push_back(v.host + " " + v.full.guild.id + (v.stale ? (*v.stale ? " stale" : " stale=false") : "") +
                    (v.host_pinned ? " pinned" : "") + " " + v.my_user_id);
    }
    return out;
  }

  base::Runtime rt_{2};
  testing::TestCore t_;
  std::shared_ptr<profile::ProfileStore> store_;
};

TEST_F(GuildList, LiveHostsByOriginThenTheStoredGuildsOfTheOthers) {
  // Live: two origins that differ only by a port suffix, given in the other order.
  auto port = entry("https://b.example:8443", std::string(kPin));
  ready(port, "u-port", {guild("G3")});
  auto plain = entry("https://b.example");
  ready(plain, "u-b", {guild("G2"), guild("G1")});
  // In the table without a live list: its rows, pinned as its entry says.
  stored("https://a.example", "u-a", {guild("A2"), guild("A1")});
  // Only remembered (written in another case, with a path): pinned as remembered.
  remove_host(*t_.core, stored("https://k.example", "u-k", {guild("K1")})->origin);
  remember("HTTPS://K.Example/", std::string(kPin));
  // Remembered without a pin, and remembered but not an origin.
  remove_host(*t_.core, stored("https://w.example", "u-w", {guild("W1")})->origin);
  remember("https://w.example", std::nullopt);
  remember("http://w.example", std::string(kPin));
  // Rows of a host that is neither in the table nor remembered.
  remove_host(*t_.core, stored("https://gone.example", "u-g", {guild("X1")})->origin);

  const auto views = list();
  EXPECT_EQ(lines(views), (std::vector<std::string>{
                              "https://b.example G2 u-b",
                              "https://b.example G1 u-b",
                              "https://b.example:8443 G3 pinned u-port",
                              "https://a.example A1 stale u-a",
                              "https://a.example A2 stale u-a",
                              "https://k.example K1 stale pinned u-k",
                              "https://w.example W1 stale u-w",
                          }));
  // Live entries keep their voice states; stored ones never had them.
  ASSERT_EQ(views.size(), 7u);
  EXPECT_EQ(views[0].full.voice_states.size(), 1u);
  EXPECT_TRUE(views[3].full.voice_states.empty());
  EXPECT_EQ(views[3].full.guild.name, "name of A1");
  // The JSON leaves `stale` out of a live entry.
  EXPECT_EQ(json::to_json(views[0]).find("stale"), std::string::npos);
  EXPECT_NE(json::to_json(views[3]).find(R"("stale":true)"), std::string::npos);

  // The host's ready replaces its rows in the list at once.
  ready(find_host_conn(*t_.core, "https://a.example"), "u-a", {guild("A3")});
  EXPECT_EQ(lines(list()), (std::vector<std::string>{
                               "https://a.example A3 u-a",
                               "https://b.example G2 u-b",
                               "https://b.example G1 u-b",
                               "https://b.example:8443 G3 pinned u-port",
                               "https://k.example K1 stale pinned u-k",
                               "https://w.example W1 stale u-w",
                           }));
}

// The answer, written from the states in place, is to the byte the value of
// the views of the same guilds: the live ones as guild.create gives one, the
// stored ones with `stale`.
TEST_F(GuildList, TheAnswerIsTheValueOfTheViews) {
  auto live = entry("https://b.example", std::string(kPin));
  std::vector<wire::GuildFull> guilds;
  for (int i = 0; i < 3; ++i) {
    auto g = wire::sample::guild_full({.channels = 4, .roles = 3, .members = 20, .voice_states = 2, .tricky = true});
    g.guild.id = "G" + std::to_string(i);
    guilds.push_back(std::move(g));
  }
  ready(live, "u-b", guilds);
  stored("https://a.example", "u-a", {guild("A1")});

  std::vector<view::GuildView> views;
  {
    const auto s = live->state.borrow();
    for (const auto& g : s->guilds) views.push_back(guild_view(*live, *s, g));
  }
  auto a1 = guild("A1");
  a1.voice_states.clear();
  views.push_back(view::GuildView{"https://a.example", false, "u-a", std::move(a1), true});
  EXPECT_EQ(json::to_json(answer()), json::to_json(json::to_value(views)));
}

// Neither started nor logged in: what the table holds live, nothing read.
TEST_F(GuildList, OnlyLiveGuildsWhileConnectionsAreNotWanted) {
  ready(entry("https://b.example"), "u-b", {guild("G1")});
  stored("https://a.example", "u-a", {guild("A1")});
  remove_host(*t_.core, stored("https://k.example", "u-k", {guild("K1")})->origin);
  remember("https://k.example", std::nullopt);
  t_.core->guilds_started.store(false);
  EXPECT_EQ(lines(list()), (std::vector<std::string>{"https://b.example G1 u-b"}));
  t_.core->guilds_started.store(true);
  EXPECT_EQ(lines(list()).size(), 3u);
}

TEST_F(GuildList, AnIndexThatCannotBeReadLeavesTheLiveGuilds) {
  ready(entry("https://b.example"), "u-b", {guild("G1")});
  stored("https://a.example", "u-a", {guild("A1")});
  auto drop = [](profile::Connection& c) { return c.execute("DROP TABLE guild_index"); };
  ASSERT_TRUE(run(store_->pool().run(drop)).has_value());

  base::log::ScopedCapture logs;
  EXPECT_EQ(lines(list()), (std::vector<std::string>{"https://b.example G1 u-b"}));
  std::vector<base::log::Record> told;
  for (auto& r : logs->records())
    if (r.message == "guild index unreadable: live guilds only") told.push_back(r);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, base::log::Level::info);
  EXPECT_EQ(told[0].target, "vellum_core::guild");
  EXPECT_NE(told[0].field("error").find("guild_index"), std::string::npos) << told[0].field("error");
}

// The answer's text written straight from the states is the text of the
// answer's value, byte for byte: no host, live hosts only (pinned or not,
// with and without a user, with and without guilds), and live beside stored
// ones, over sample guilds whose texts need escapes.
TEST_F(GuildList, TheWrittenTextIsTheTextOfTheValue) {
  auto sample = [](std::string id, std::size_t members) {
    auto g = wire::sample::guild_full(
        {.channels = 6, .roles = 4, .members = members, .voice_states = 2, .tricky = true});
    g.guild.id = std::move(id);
    return g;
  };
  auto same = [this](const char* what) {
    const std::string text = run(guild::list_text(t_.core));
    EXPECT_EQ(text, json::to_json(answer())) << what;
    EXPECT_TRUE(json::parse_value(text).has_value()) << what;
  };
  same("no host");

  ready(entry("https://aa.example"), "u-aa", {});
  same("one live host without guilds");
  // The answer's room is reckoned from the first guild: here a small one
  // before large ones whose texts need escapes.
  ready(entry("https://ab.example"), "u-ab", {guild("B0"), sample("B1", 400), sample("B2", 400)});
  same("a small guild first, then large ones");
  // Each host's part is written on its own and then joined; this one is
  // over a megabyte, so written in room of its own kind.
  ready(entry("https://ac.example"), "u-ac", {sample("C1", 5000)});
  same("a host whose part is over a megabyte");
  ready(entry("https://b.example", std::string(kPin)), "u-b", {sample("G1", 30), sample("G2", 1), guild("G3")});
  ready(entry("https://c.example"), "", {});
  same("live hosts, the first and a middle one without guilds");

  auto d = entry("https://d.example");
  wire::gateway::Ready no_user;
  no_user.guilds = {sample("D1", 3)};
  state_apply_ready(*d, std::move(no_user));
  stored("https://a.example", "u-a", {sample("A1", 5), guild("A2")});
  remove_host(*t_.core, stored("https://k.example", "u-k", {sample("K1", 2)})->origin);
  remember("https://k.example", std::string(kPin));
  same("live and stored");
}

// The answer's room is reckoned from the first guild's text per member: a
// later guild whose members' texts are far longer outgrows it, and the parts
// past the room still come in order, the same bytes.
TEST_F(GuildList, PartsPastTheRoomReckonedComeInOrder) {
  auto wordy = [](std::string id, std::size_t members) {
    auto g = wire::sample::guild_full(
        {.channels = 2, .roles = 2, .members = members, .voice_states = 0, .tricky = true});
    g.guild.id = std::move(id);
    auto list = g.members.to_vector();
    for (auto& m : list) m.description_md = base::SharedText(std::string(4000, 'w') + "\n\"end\"");
    g.members = decltype(g.members)(list.begin(), list.end());
    return g;
  };
  ready(entry("https://a.example"), "u-a", {guild("A0"), wordy("A1", 300)});
  ready(entry("https://b.example"), "u-b", {wordy("B1", 200), guild("B2")});
  const std::string text = run(guild::list_text(t_.core));
  EXPECT_EQ(text, json::to_json(answer()));
  EXPECT_TRUE(json::parse_value(text).has_value());
}

}  // namespace
}  // namespace core::guild
