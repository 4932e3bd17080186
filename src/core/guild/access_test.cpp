// The host access road against the test instance: a ready host at once, the
// refusals before any wait, the 15-second wait on the core's clock with the
// host's own error or `timeout`, a refused join, the bearer token of the
// requests, and the gateway port's three forms.
#include "core/guild/access.hpp"

#include <gtest/gtest.h>

#include "core/guild/instance_rig.hpp"
#include "core/wire/guild.hpp"

namespace brindle_case_core_guild_access_test {
namespace {

using namespace core;
using namespace core::guild;
using namespace core::guild::testing;
namespace gw = core::wire::gateway;

CoreError code(CoreErrorCode c) { return CoreError::make(c); }

class Access : public GuildRig {};

TEST_F(Access, AReadyHostGivesItsGuildSessionAtOnce) {
  hold_session();
  const std::string g = host().create_guild(kHostA, "lobby");
  HostPtr h = started(kHostA);
  ASSERT_TRUE(ready(h));

  // Written loosely: the road normalises before it looks up.
  std::string loose = origin_of(kHostA);
  loose.replace(0, 5, "HTTPS");
  auto target = run(host_request(core_, loose + "/some/path?q=1"));
  ASSERT_TRUE(target.has_value()) << to_string(target.error());
  EXPECT_EQ(target->origin, h->origin);
  const auto state = h->state.borrow();
  ASSERT_TRUE(target->token);
  EXPECT_EQ(target->token->view(), state->guild_session->view());
  EXPECT_EQ(clock_->sleepers(), 0u) << "no wait was set up";

  // The host takes its guild session as bearer token; the account token it refuses.
  auto got = run(host::fetch_json<wire::GuildFull>(*target, "/guild/v1/guilds/" + g, "guild-get", host::kListLimit));
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  EXPECT_EQ(got->guild.id, g);
  auto account = run(require_account_session(core_));
  ASSERT_TRUE(account.has_value());
  auto refused = run(
      host::fetch_json<wire::GuildFull>(*account, "/guild/v1/guilds/" + g, "guild-get", host::kListLimit));
  EXPECT_FALSE(refused.has_value());
}

TEST_F(Access, RefusalsBeforeAnyWait) {
  entry(kHostA);  // in the table, no task, nobody logged in
  struct Case {
    std::string host;
    CoreError want;
  };
  const std::vector<Case> cases = {
      {"http://" + std::string(kHostA), CoreError::bad_request("origin")},
      {"", CoreError::bad_request("origin")},
      // A valid origin the table does not hold, as one known only from an invite link.
      {origin_of(kHostB), code(CoreErrorCode::HostUnknown)},
      {origin_of(kHostA), code(CoreErrorCode::NotLoggedIn)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto target = run(host_request(core_, c.host));
    ASSERT_FALSE(target.has_value());
    EXPECT_EQ(target.error(), c.want);
    auto ready_one = run(ready_host(core_, c.host));
    ASSERT_FALSE(ready_one.has_value());
    EXPECT_EQ(ready_one.error(), c.want);
  }
  EXPECT_FALSE(task_running(*find_host_conn(*core_, origin_of(kHostA)))) << "nothing was started";
  EXPECT_FALSE(live_allowed(*core_));
  core_->guilds_started.store(true);
  EXPECT_TRUE(live_allowed(*core_));
}

TEST_F(Access, WaitsForTheNextReadyThenTimesOutAtFifteenSeconds) {
  hold_session();
  // Connecting and never answered: no error is ever stored.
  instance::GatewayFaults stall;
  stall.stall_answer = true;
  host().set_faults(kHostA, stall);
  HostPtr a = entry(kHostA);
  auto waiting = spawn(host_request(core_, origin_of(kHostA)));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_TRUE(task_running(*a)) << "the road started the task";
  clock_->advance(14s);
  EXPECT_FALSE(waiting.settled());
  clock_->advance(1s);
  auto timed_out = waiting.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), code(CoreErrorCode::Timeout));

  // A host that fails with an error and retries: the wait ends with that error.
  instance::GatewayFaults refuse;
  refuse.refuse_identify = "unavailable";
  host().set_faults(kHostB, refuse);
  HostPtr b = started(kHostB);
  ASSERT_TRUE(eventually([&] { return b->state.read([](const GuildState& s) { return s.error.has_value(); }); }));
  const CoreError stored = *b->state.borrow()->error;
  auto failing = spawn(host_request(core_, origin_of(kHostB)));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(15s);
  auto failed = failing.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), stored);
  EXPECT_NE(failed.error().code, CoreErrorCode::Timeout);

  // Once the host lets the client in, a waiting operation goes on before its deadline.
  auto proceeding = spawn(host_request(core_, origin_of(kHostB)));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  host().set_faults(kHostB, {});
  ASSERT_TRUE(send_command(*b, HostCommand{HostCommand::RetryNow{}}));
  auto target = proceeding.get();
  ASSERT_TRUE(target.has_value()) << to_string(target.error());
  EXPECT_EQ(target->origin, b->origin);
}

TEST_F(Access, ARefusedJoinFailsTheWaitAtOnce) {
  hold_session();
  instance::GatewayFaults refuse;
  refuse.refuse_identify = "invite_expired";
  host().set_faults(kHostA, refuse);
  HostPtr a = entry(kHostA);
  set_pending_invite(*a, "ABCDEFGH");
  auto waiting = spawn(host_request(core_, origin_of(kHostA)));
  auto got = waiting.get();  // no clock advance: it ends by itself
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, CoreErrorCode::Server);
  EXPECT_EQ(got.error().server, net::ApiErrorCode::InviteExpired);
  EXPECT_TRUE(a->state.borrow()->join_refused);
}

TEST_F(Access, TheGatewayPort) {
  hold_session();
  const std::string g = host().create_guild(kHostA, "lobby");
  const std::string voice = host().create_channel(kHostA, g, "talk", "voice");
  HostPtr a = started(kHostA);
  ASSERT_TRUE(ready(a));
  auto port = gateway_port(core_);

  // A request answered by the host.
  auto joined = run(port->request(origin_of(kHostA), gw::ClientOp::voice_join(voice), 5s));
  ASSERT_TRUE(joined.has_value()) << to_string(joined.error());
  EXPECT_TRUE(std::holds_alternative<wire::VoiceJoined>(joined->payload));
  // An error frame is the answer too.
  auto missing = run(port->request(origin_of(kHostA), gw::ClientOp::voice_join("01HZZZZZZZZZZZZZZZZZZZZZZZ"), 5s));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(std::holds_alternative<net::ApiError>(missing->payload));

  // Sends, queued and at once.
  ASSERT_TRUE(run(port->send(origin_of(kHostA), gw::ClientOp::typing("c1"))).has_value());
  ASSERT_TRUE(port->send_now(origin_of(kHostA), gw::ClientOp::typing("c2")).has_value());
  ASSERT_TRUE(eventually([&] { return host().received_count(kHostA, "typing") == 2; }));

  // A host that stops answering: no reply within the timeout.
  instance::GatewayFaults silent;
  silent.silent = true;
  host().set_faults(kHostA, silent);
  host().drop_gateways(kHostA);
  ASSERT_TRUE(ready(a, 2));
  auto unanswered = spawn(port->request(origin_of(kHostA), gw::ClientOp::voice_join(voice), 5s));
  ASSERT_TRUE(eventually([&] { return host().received_count(kHostA, "voice.join") == 3; }));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(5s);
  auto late = unanswered.get();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), code(CoreErrorCode::Timeout));

  // The session ends before the host answered: `network` at once, no clock moved.
  auto dropped = spawn(port->request(origin_of(kHostA), gw::ClientOp::voice_join(voice), 5s));
  ASSERT_TRUE(eventually([&] { return host().received_count(kHostA, "voice.join") == 4; }));
  host().set_faults(kHostA, {});
  host().drop_gateways(kHostA);
  auto lost = dropped.get();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), code(CoreErrorCode::Network));

  // Not ready now: send_now refuses at once and starts nothing.
  HostPtr b = entry(kHostB);
  auto not_now = port->send_now(origin_of(kHostB), gw::ClientOp::typing("c3"));
  ASSERT_FALSE(not_now.has_value());
  EXPECT_EQ(not_now.error(), code(CoreErrorCode::Network));
  EXPECT_FALSE(task_running(*b));
  EXPECT_EQ(port->send_now(origin_of(kHostC), gw::ClientOp::typing("c4")).error(), code(CoreErrorCode::HostUnknown));
}

TEST_F(Access, TheAccountSession) {
  auto none = run(require_account_session(core_));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), code(CoreErrorCode::NotLoggedIn));
  hold_session();
  auto held = run(require_account_session(core_));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->origin, origin());
  ASSERT_TRUE(held->token);
  EXPECT_EQ(held->token->view(), core_->session->token.view());
}

}  // namespace

namespace {

// The wait alone, on an entry no task ever serves: one timer, and the deadline
// ends it with `timeout`.
TEST(AccessWait, AnEntryNobodyServesTimesOut) {
  auto h = std::make_shared<core::guild::HostConn>("https://a.example", std::nullopt);
  core::sync::ManualClock clock;
  base::Runtime rt{1};
  auto waited = [](core::guild::HostPtr h, core::sync::Clock& c) -> boost::asio::awaitable<core::CoreError> {
    auto r = co_await core::guild::wait_host_ready(std::move(h), std::chrono::seconds(15), c);
    co_return r ? core::CoreError::internal("ready") : r.error();
  };
  auto f = boost::asio::co_spawn(rt.executor(), waited(h, clock), boost::asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(15));
  EXPECT_EQ(f.get(), core::CoreError::make(core::CoreErrorCode::Timeout));
  rt.shutdown();
}

}  // namespace
}  // namespace brindle_case_core_guild_access_test
