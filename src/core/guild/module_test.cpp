// The guild module against the test instance: a login connects every
// remembered host and every host of a stored session, a logout stops them
// (also a task that does not listen) and forgets the sessions while the
// table keeps its entries, a start overlapping a stop leaves no task, the
// re-identify is spaced by origin, the own-instance probe, and the refresh
// of a guild the user joined elsewhere.
#include "core/guild/seam.hpp"

#include <gtest/gtest.h>

#include "core/account/end.hpp"
#include "core/account/login.hpp"
#include "core/guild/access.hpp"
#include "core/guild/conn/refresh.hpp"
#include "core/guild/index.hpp"
#include "core/guild/instance_rig.hpp"
#include "core/guild/known_hosts.hpp"
#include "core/guild/probe.hpp"
#include "core/guild/session.hpp"
#include "instance/guild.hpp"

namespace brindle_case_core_guild_module_test {
namespace {

using namespace core;
using namespace core::guild;
using namespace core::guild::testing;

class Module : public GuildRig {
 protected:
  // The profile opened as the first operation would, without a session.
  std::string profile_id() {
    auto store = run(account::restore_session(core_));
    EXPECT_TRUE(store.has_value());
    return core_->profile_store()->id();
  }

  void log_in() {
    proto::links::HostRef link;
    link.origin = origin();
    link.host = "localhost";
    link.port = instance().port();
    link.pin = pin();
    auto done = run(account::login(core_, "alice@localhost", base::SecretString("alice's long password"), false, link));
    ASSERT_TRUE(done.has_value()) << to_string(done.error());
    ASSERT_TRUE(std::holds_alternative<view::login_result::Ok>(*done));
  }

  void start() { run(on_account_change(core_, AccountChange::LoggedIn)); }
  void stop() { run(on_account_change(core_, AccountChange::LoggedOut)); }

  StoredHostSession stale_session(std::string_view name) {
    return StoredHostSession{1, origin_of(name), pin(), base::SecretString("gs_not_known_to_the_host"),
                         static_cast<std::int64_t>(profile::now_unix_secs()) + 3600, "01HZZZZZZZZZZZZZZZZZZZZZZZ"};
  }

  bool running(std::string_view name) {
    HostPtr h = find_host_conn(*core_, origin_of(name));
    return h && task_running(*h);
  }
};

TEST_F(Module, ALoginConnectsTheRememberedHostsAndTheHostsOfStoredSessions) {
  base::log::ScopedCapture cap(base::log::Level::info);
  const std::string id = profile_id();
  const std::string ga = host().create_guild(kHostA, "remembered");
  host().create_guild(kHostB, "stored");
  run(save_known_hosts(*core_, origin_of(kHostA), pin()));
  ASSERT_TRUE(store_session(*store_, id, stale_session(kHostB)));

  log_in();  // the login's completion starts the module on a task of its own
  HostPtr a;
  HostPtr b;
  ASSERT_TRUE(eventually([&] {
    a = find_host_conn(*core_, origin_of(kHostA));
    b = find_host_conn(*core_, origin_of(kHostB));
    return a && b;
  }));
  ASSERT_TRUE(ready(a));
  ASSERT_TRUE(ready(b));
  EXPECT_EQ(a->pin, pin());
  EXPECT_EQ(b->pin, pin()) << "the stored session's pin";
  EXPECT_FALSE(find_host_conn(*core_, origin_of(kHostC))) << "a host nobody knows stays out";
  EXPECT_TRUE(core_->guilds_started.load());
  // The stored session was tried first, refused, then the host was identified.
  EXPECT_EQ(host().received_count(kHostB, "resume"), 1u);
  EXPECT_EQ(host().received_count(kHostB, "identify"), 1u);

  // The module set the gateway's index save: the ready's guilds reach the index.
  ASSERT_TRUE(eventually([&] {
    auto rows = run(index::load(core_->profile_store()));
    return rows && std::any_of(rows->begin(), rows->end(), [&](const IndexedGuild& g) { return g.full.guild.id == ga; });
  }));
  // The own instance hosts no communities: one health request, no entry.
  ASSERT_TRUE(eventually([&] { return !cap->with_message("own instance hosts no communities").empty(); }));
  EXPECT_EQ(instance().traffic().count("/healthz"), 1u);
  EXPECT_FALSE(find_host_conn(*core_, origin()));
}

TEST_F(Module, ALogoutStopsEveryHostAndForgetsTheirSessions) {
  base::log::ScopedCapture cap(base::log::Level::info);
  hold_session();
  // One host never answers its identify: its task does not read Stop in time.
  instance::GatewayFaults stall;
  stall.stall_answer = true;
  host().set_faults(kHostC, stall);
  for (auto name : {kHostA, kHostB, kHostC}) {
    host().create_guild(name, "g");
    entry(name);
  }
  start();
  HostPtr a = find_host_conn(*core_, origin_of(kHostA));
  HostPtr b = find_host_conn(*core_, origin_of(kHostB));
  HostPtr c = find_host_conn(*core_, origin_of(kHostC));
  ASSERT_TRUE(ready(a));
  ASSERT_TRUE(ready(b));
  ASSERT_TRUE(eventually([&] { return host().gateway_count(kHostC) == 1; }));
  const std::string id = core_->profile_store()->id();
  ASSERT_EQ(list_stored_sessions(*store_, id).size(), 2u);

  run(account::clear_local_session(core_));  // the logout's end, which awaits the stop
  EXPECT_FALSE(core_->guilds_started.load());
  for (const HostPtr& h : {a, b, c}) {
    SCOPED_TRACE(h->origin);
    EXPECT_FALSE(task_running(*h));
    const auto s = h->state.borrow();
    EXPECT_EQ(s->state, view::HostConnState::Closed);
    EXPECT_FALSE(s->guild_session);
    EXPECT_TRUE(s->guilds.empty());
    EXPECT_FALSE(s->user_id);
    EXPECT_FALSE(s->ready_once);
    EXPECT_EQ(find_host_conn(*core_, h->origin), h) << "the entry stays";
    EXPECT_EQ(h->pin, pin());
  }
  EXPECT_TRUE(list_stored_sessions(*store_, id).empty());
  auto told = cap->with_message("guild sessions deleted at logout");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].target, "vellum_core::guild");
  EXPECT_EQ(told[0].field("entries"), "2");
  EXPECT_TRUE(eventually([&] { return host().gateway_count(kHostA) == 0 && host().gateway_count(kHostC) == 0; }));

  // Logged out: an operation starts nothing, and a stop with nothing stored still tells.
  auto refused = run(host_request(core_, origin_of(kHostA)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::make(CoreErrorCode::NotLoggedIn));
  EXPECT_FALSE(task_running(*a));
  stop();
  told = cap->with_message("guild sessions deleted at logout");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].field("entries"), "0");
}

TEST_F(Module, AStartOverlappingAStopLeavesNoTaskBehind) {
  hold_session();
  // Hosts whose connection is refused at once: their tasks wait out back-offs and obey Stop.
  for (auto name : {"closed1.localhost", "closed2.localhost"}) {
    (void)host_entry(*core_, "https://" + std::string(name), std::nullopt);
  }
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    auto starting = spawn(on_account_change(core_, AccountChange::LoggedIn));
    if (i % 2 == 1) std::this_thread::yield();
    stop();
    starting.get();
    if (!core_->guilds_started.load()) {
      for (auto& h : core_->hosts->handles()) ASSERT_FALSE(task_running(*h)) << h->origin;
    } else {
      stop();  // the start came last; the next round begins stopped
    }
  }
}

TEST_F(Module, AProfileChangeReidentifiesEveryRunningHostInOriginOrder) {
  hold_session();
  for (auto name : {kHostA, kHostB, kHostC}) host().create_guild(name, "g");
  HostPtr a = started(kHostA);
  entry(kHostB);  // no task: skipped, but it keeps its place
  HostPtr c = started(kHostC);
  ASSERT_TRUE(ready(a));
  ASSERT_TRUE(ready(c));
  run(on_account_change(core_, AccountChange::ProfileChanged));

  ASSERT_TRUE(eventually([&] { return host().received_count(kHostA, "reidentify") == 1; })) << "at once";
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  const auto deadlines = clock_->deadlines();
  ASSERT_EQ(deadlines.size(), 1u) << "one timer: the third host's";
  EXPECT_EQ(deadlines[0] - clock_->now(), reauth_delay(2));
  EXPECT_EQ(reauth_delay(2), std::chrono::milliseconds(3000));
  EXPECT_EQ(reauth_delay(1), std::chrono::milliseconds(1500));
  clock_->advance(2999ms);
  EXPECT_EQ(host().received_count(kHostC, "nonce.request") + host().received_count(kHostC, "reidentify"), 0u);
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return host().received_count(kHostC, "reidentify") == 1; }));
  EXPECT_EQ(host().received_count(kHostB, "reidentify"), 0u);
  EXPECT_FALSE(task_running(*find_host_conn(*core_, origin_of(kHostB))));
}

TEST_F(Module, TheProbeWaitsForAnOwnInstanceThatIsInTheTableWithoutAReady) {
  hold_session();
  instance::GatewayFaults stall;
  stall.stall_answer = true;
  host().set_faults("localhost", stall);
  HostPtr own = entry("localhost");
  start();
  ASSERT_TRUE(eventually([&] { return host().gateway_count("localhost") == 1; }));
  // Seven tries, none of them a request.
  for (int i = 1; i < 7; ++i) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1)) << i;
    clock_->advance_to_next();
  }
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
  EXPECT_EQ(instance().traffic().count("/healthz"), 0u);
}

TEST_F(Module, TheProbeEndsWithALogoutWithoutAnotherRequest) {
  // The instance answers its health check with a failure every time.
  instance().traffic().add_fault(instance::Fault::error("/healthz", 503, "unavailable"));
  base::log::ScopedCapture cap(base::log::Level::info);
  hold_session();
  start();
  ASSERT_TRUE(eventually([&] { return cap->with_message("own instance healthz failed: probed again").size() == 1; }));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(clock_->deadlines()[0] - clock_->now(), std::chrono::seconds(1));
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return cap->with_message("own instance healthz failed: probed again").size() == 2; }));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(clock_->deadlines()[0] - clock_->now(), std::chrono::seconds(2));
  stop();
  clock_->advance(2s);
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
  EXPECT_EQ(instance().traffic().count("/healthz"), 2u);
  EXPECT_FALSE(find_host_conn(*core_, origin()));
}

class CommunityInstance : public Module {
  void tweak(instance::InstanceConfig& c) override { c.account.roles = {"account", "community", "relay"}; }
};

TEST_F(CommunityInstance, TheProbeEntersTheOwnInstanceAsAGuildHost) {
  base::log::ScopedCapture cap(base::log::Level::info);
  const std::string g = host().create_guild("localhost", "home");
  hold_session();
  start();
  HostPtr own;
  ASSERT_TRUE(eventually([&] { return (own = find_host_conn(*core_, origin())) != nullptr; }));
  ASSERT_TRUE(ready(own));
  EXPECT_EQ(own->pin, pin()) << "the pin table's pin";
  EXPECT_EQ(own->state.borrow()->guilds.at(0).guild.id, g);
  ASSERT_TRUE(eventually([&] { return !cap->with_message("own instance hosts communities: connected").empty(); }));
  EXPECT_EQ(instance().traffic().count("/healthz"), 1u);
}

TEST_F(Module, AGuildJoinedElsewhereIsFetchedAndShown) {
  base::log::ScopedCapture cap(base::log::Level::info);
  hold_session();
  host().create_guild(kHostA, "first");
  entry(kHostA);
  start();
  HostPtr a = find_host_conn(*core_, origin_of(kHostA));
  ASSERT_TRUE(ready(a));
  const std::string me = host().user_id(kHostA, "alice");
  // A guild the host's ready did not hold; then the host tells of the user's membership.
  const std::string joined = host().create_guild(kHostA, "joined elsewhere", false);
  host().update_member(kHostA, joined, me, "Alice");
  ASSERT_TRUE(eventually([&] { return a->state.borrow()->guilds.size() == 2; }));
  EXPECT_EQ(a->state.borrow()->guilds[1].guild.id, joined);
  // The member event first, then the guild as a guild.create of the host.
  ASSERT_TRUE(eventually([&] { return seen<events::GuildEvent>().size() >= 2; }));
  const auto published = seen<events::GuildEvent>();
  EXPECT_EQ(published[0].event.find("t")->as_string(), "member.update");
  EXPECT_EQ(published[1].event.find("t")->as_string(), "guild.create");
  EXPECT_EQ(published[1].host, a->origin);
  EXPECT_EQ(published[1].event.find("d")->find("guild")->find("guild")->find("id")->as_string(), joined);
  ASSERT_TRUE(eventually([&] {
    auto rows = run(index::load(core_->profile_store()));
    return rows && rows->size() == 2;
  }));

  // A guild the host does not have: one failure record, nothing changed.
  instance::GMember ghost{me, "01HZZZZZZZZZZZZZZZZZZZZZZZ", "alice@localhost", "Alice", {}, 1};
  host().dispatch_raw(kHostA, "member.add", instance::encode::member(ghost));
  ASSERT_TRUE(eventually([&] { return !cap->with_message("joined guild refresh failed").empty(); }));
  const auto failed = cap->with_message("joined guild refresh failed")[0];
  EXPECT_EQ(failed.target, "vellum_core::guild::conn");
  EXPECT_EQ(failed.field("host"), a->origin);
  EXPECT_EQ(a->state.borrow()->guilds.size(), 2u);

  // Fetching a guild of a host the table does not hold, or with a bad id.
  auto unknown = run(fetch_guild(core_, origin_of(kHostC), joined));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), CoreError::make(CoreErrorCode::HostUnknown));
  auto bad = run(fetch_guild(core_, origin_of(kHostA), "not-an-id"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), CoreError::bad_request("id"));
}

}  // namespace
}  // namespace brindle_case_core_guild_module_test
