// The gateway task against the test instance: identify and resume, the
// events applied before they are published, the silent host, the back-off,
// retry-now, requests while waiting, a too-old build, a refused join, stop
// and the core going away.
#include "core/guild/conn/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/restore.hpp"
#include "core/events/events.hpp"
#include "core/guild/instance_rig.hpp"
#include "core/guild/known_hosts.hpp"
#include "core/guild/session.hpp"
#include "core/guild/task.hpp"
#include "core/profile/store.hpp"
#include "core/sync/testing/hold.hpp"
#include "instance/fixture.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace brindle_case_core_guild_conn_conn_test {
namespace {

using namespace core;
using namespace core::guild;
using namespace std::chrono_literals;
namespace gw = core::wire::gateway;
using conn::SessionEnd;
using conn::Timing;

// The case table of the too-old test marks localhost as the own instance and this one as not own,
// so the tests that use this name run against a foreign host that was joined.
constexpr std::string_view kJoined = "g1.localhost";

using core::guild::testing::eventually;

// Runs the gateway at three levels. start_session drives one run_session whose end the test can
// inspect, start_refused_loop drives reconnect_loop, and the refused-join test goes through
// ensure_task. In each case the coroutine runs on a strand of the rig's executor while the test
// thread sends commands and polls, so checks on what the session does later go through eventually,
// ready or a future.
class GatewayTest : public core::guild::testing::GuildRig {
 protected:
  // The sessions' waits run on the steady clock here.
  std::shared_ptr<sync::Clock> core_clock() override { return nullptr; }

  void SetUp() override {
    GuildRig::SetUp();
    // A fatal failure in the base set-up returns only from that function, so without this check
    // the session would be held on a half-built rig.
    if (HasFatalFailure()) return;
    // The profile is open before any gateway starts, as after a login.
    hold_session();
  }

  void TearDown() override {
    // The hooks sit behind a shared reference and may capture a test's locals by reference.
    // Clearing them here keeps a hook from outliving its test and being called by the next one.
    conn::after_effects() = {};
    GuildRig::TearDown();
  }

  // One session on a queue of its own; the sender stays here.
  struct Running {
    // Can be read once with get(). Waiting on it also proves that the session has left the host's
    // state alone before the test goes on.
    std::future<SessionEnd> end;
    // Replacing this with an empty sender closes the queue, which the session takes as a stop.
    CommandSender tx;
    // run_session takes the receiver by reference, so the coroutine holds its own share and the
    // queue's end lives as long as the session, even if this struct is gone first.
    std::shared_ptr<CommandReceiver> rx;
    // Shared for the same reason as the receiver. Read it after end.get(), since the session may
    // write to it from its strand until then.
    std::shared_ptr<std::uint32_t> attempt;
    // Kept so that a test can hold the session's handlers back and make two wake-ups arrive
    // together.
    asio::any_io_executor strand;  // the session's
  };
  Running start_session(HostPtr h, Timing timing = {}, std::uint32_t attempt = 0) {
    auto q = sync::make_queue<HostCommand>();
    // The future starts out empty because the strand has to exist before the session can be
    // spawned on it. It is filled in below.
    Running r{{}, std::move(q.sender), std::make_shared<CommandReceiver>(std::move(q.receiver)),
              std::make_shared<std::uint32_t>(attempt), asio::make_strand(rt_.executor())};
    // The lambda captures nothing and takes what it needs as parameters by value. Parameters are
    // moved into the coroutine frame, whereas captures would stay in the lambda object, which is
    // destroyed when this function returns while the session still runs.
    auto body = [](CorePtr c, HostPtr host, std::shared_ptr<CommandReceiver> rx, std::shared_ptr<std::uint32_t> n,
                   Timing t) -> asio::awaitable<SessionEnd> { co_return co_await conn::run_session(c, host, *rx, *n, t); };
    r.end = asio::co_spawn(r.strand, body(core_, std::move(h), r.rx, r.attempt, timing), asio::use_future);
    return r;
  }

  // The reconnect loop over the joined host, which refuses every identify.
  struct Loop {
    std::future<void> done;
    CommandSender tx;
  };
  // Passing a manual clock lets a test decide when a retry wait ends. With the steady clock,
  // backoff_scale makes the waits short enough to sit through or too long to end by themselves.
  Loop start_refused_loop(HostPtr h, double backoff_scale, std::shared_ptr<sync::Clock> clock = sync::steady_clock()) {
    instance::GatewayFaults f;
    f.refuse_identify = "forbidden";
    host().set_faults(kJoined, f);
    Timing t;
    t.backoff_scale = backoff_scale;
    t.clock = std::move(clock);
    auto q = sync::make_queue<HostCommand>();
    // The loop gets the core as a weak reference, so it doesn't keep the core alive between
    // sessions. The receiver moves into the loop, and once the loop has ended a send on the
    // returned sender reports false.
    auto done = asio::co_spawn(asio::make_strand(rt_.executor()),
                               conn::reconnect_loop(core_, std::move(h), std::move(q.receiver), t), asio::use_future);
    return {std::move(done), std::move(q.sender)};
  }
};

TEST_F(GatewayTest, IdentifiesThenResumesTheSessionItWasGiven) {
  const std::string g = host().create_guild(kJoined, "lobby");
  auto h = entry(kJoined);
  auto first = start_session(h);
  ASSERT_TRUE(ready(h));
  const auto state = h->state.borrow();
  EXPECT_EQ(state->user_id, host().user_id(kJoined, "alice"));
  ASSERT_EQ(state->guilds.size(), 1u);
  EXPECT_EQ(state->guilds[0].guild.id, g);
  EXPECT_EQ(state->state, view::HostConnState::Ready);
  EXPECT_GT(state->session_expires_at, 0);
  ASSERT_TRUE(state->guild_session);

  // The identify carried the normalised origin as audience and our client.
  const auto sent = host().received(kJoined);
  ASSERT_FALSE(sent.empty());
  // The token differs from run to run, so the frame is checked by its start and its end around it.
  EXPECT_TRUE(sent[0].starts_with(R"({"op":"identify","d":{"token":")")) << sent[0];
  // invite_code is null because no pending invite was set on this host entry.
  EXPECT_TRUE(sent[0].ends_with(R"(","invite_code":null,"client":{"version":"0.1.3","proto":1}}})")) << sent[0];

  auto readies = seen<events::GuildReady>();
  ASSERT_EQ(readies.size(), 1u);
  EXPECT_EQ(readies[0].host, h->origin);
  EXPECT_EQ(readies[0].guilds.size(), 1u);
  // Published just after the state is set.
  EXPECT_TRUE(eventually([&] {
    const auto states = seen<events::HostConnection>();
    return !states.empty() && states.back().state == view::HostConnState::Ready;
  }));
  // The session was kept for the next start, and the host remembered.
  ASSERT_TRUE(core_->profile_store());
  // The stored session is looked up by profile and origin together, so the same host under another
  // profile would not find it.
  const auto stored = load_session(*store_, core_->profile_store()->id(), h->origin);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->guild_session.view(), state->guild_session->view());
  EXPECT_EQ(stored->user_id, *state->user_id);
  // Remembering the host is the ready's last step, after the state write.
  std::vector<wire::KnownHost> known;
  // The assignment inside the predicate keeps the last list read, which the checks below then use
  // without loading it again.
  ASSERT_TRUE(eventually([&] { return !(known = run(load_known_hosts(*core_))).empty(); }));
  EXPECT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].origin, h->origin);

  ASSERT_TRUE(first.tx.send(HostCommand{HostCommand::Stop{}}));
  // The first session has to be over before the second starts, as both work on the same host
  // entry.
  EXPECT_EQ(first.end.get().kind, SessionEnd::Kind::Stopped);

  // The state still holds the session: the next one resumes it.
  auto second = start_session(h);
  ASSERT_TRUE(ready(h, 2));
  EXPECT_EQ(host().received_count(kJoined, "resume"), 1u);
  // Still one identify after two sessions: the resume was accepted and no second identify followed
  // it.
  EXPECT_EQ(host().received_count(kJoined, "identify"), 1u);
  first.tx = CommandSender{};
  second.tx = CommandSender{};  // a closed queue stops the session too
  EXPECT_EQ(second.end.get().kind, SessionEnd::Kind::Stopped);
}

TEST_F(GatewayTest, ARefusedResumeIdentifiesOnTheSameWebsocket) {
  host().create_guild(kJoined, "lobby");
  auto h = entry(kJoined);
  {
    auto s = start_session(h);
    ASSERT_TRUE(ready(h));
    s.tx.send(HostCommand{HostCommand::Stop{}});
    s.end.get();
  }
  // The host drops its sessions while the entry's state still holds the old one, so the next start
  // tries a resume that has to be refused.
  host().forget_sessions(kJoined);
  auto s = start_session(h);
  ASSERT_TRUE(ready(h, 2));
  EXPECT_EQ(host().received_count(kJoined, "resume"), 1u);
  // The first session identifies once. The second sends one resume, is refused and identifies,
  // which makes one resume and two identifies in all.
  EXPECT_EQ(host().received_count(kJoined, "identify"), 2u);
  EXPECT_EQ(host().session_count(kJoined), 2u);
  s.tx.send(HostCommand{HostCommand::Stop{}});
  s.end.get();
}

TEST_F(GatewayTest, EachEventIsInTheStateWhenItsGuildEventArrives) {
  const std::string g = host().create_guild(kJoined, "lobby");
  auto h = entry(kJoined);
  // Atomic because the hook runs on the session's side while the test thread owns the counter.
  std::atomic<int> saves{0};
  conn::after_effects().index_save = [&](const asio::any_io_executor&, const CorePtr&, const std::string& o) {
    EXPECT_EQ(o, h->origin);
    ++saves;
  };
  auto s = start_session(h);
  ASSERT_TRUE(ready(h));
  const std::string me = host().user_id(kJoined, "alice");
  const std::string bob = host().user_id(kJoined, "bob");
  // Filled by the first step and captured by reference in the later ones, so the order of the
  // steps matters: message, voice and delete need the channel that channel.create made.
  std::string ch;

  struct Step {
    std::string t;
    std::function<void()> act;
    // Tested against the state right after the event has been seen.
    std::function<bool(const GuildState&)> holds;
    std::vector<std::string> first = {};  // events the act brings before its own
  };
  auto guild0 = [](const GuildState& st) -> const wire::GuildFull& { return st.guilds.at(0); };
  // Each step builds on the state the ones before it left. The guild starts with one channel, one
  // member and one role, hence the sizes of 2 after an addition and 1 after a removal.
  const std::vector<Step> steps = {
      {"channel.create", [&] { ch = host().create_channel(kJoined, g, "news"); },
       [&](const GuildState& st) { return guild0(st).channels.size() == 2 && guild0(st).channels[1].id == ch; }},
      {"message.create", [&] { host().post_message(kJoined, g, ch, me, "hi"); },
       [&](const GuildState& st) { return guild0(st).channels[1].last_message_id.has_value(); }},
      {"member.add", [&] { host().add_member(kJoined, g, bob); },
       [&](const GuildState& st) { return guild0(st).members.size() == 2; }},
      {"voice.state", [&] { host().set_voice(kJoined, instance::GVoice{g, ch, bob}); },
       [&](const GuildState& st) { return guild0(st).voice_states.size() == 1; }},
      {"role.update", [&] { host().set_role(kJoined, instance::GRole{"01HR0000000000000000000000", g, "mods", 1, 1, 8}); },
       [&](const GuildState& st) { return guild0(st).roles.size() == 2; }},
      {"guild.update", [&] { host().update_guild(kJoined, g, "hall"); },
       [&](const GuildState& st) { return guild0(st).guild.name == "hall"; }},
      // Bob is in voice: the host says he left it first.
      {"member.remove", [&] { host().remove_member(kJoined, g, bob); },
       [&](const GuildState& st) { return guild0(st).members.size() == 1 && guild0(st).voice_states.empty(); },
       {"voice.state"}},
      {"channel.delete", [&] { host().delete_channel(kJoined, g, ch); },
       [&](const GuildState& st) { return guild0(st).channels.size() == 1; }},
      {"typing.start", [&] { host().dispatch_raw(kJoined, "typing.start", R"({"guild_id":"g","channel_id":"c","user_id":"u"})"); },
       [](const GuildState&) { return true; }},
      {"member.remove", [&] { host().remove_member(kJoined, g, me); },
       [&](const GuildState& st) { return st.guilds.empty(); }},
  };
  // How many guild events the earlier steps published. It is the index of the current step's first
  // event.
  std::size_t published = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.t);
    // Skipped frames are neither applied nor published.
    host().dispatch_raw(kJoined, "guild.delete", "{}");
    // Both bad frames go out ahead of the step's own act, so if either were published it would
    // push the count past what the step expects.
    host().dispatch_raw(kJoined, "channel.create", R"({"name":"no id"})");
    step.act();
    // The step's own event plus those the host sends before it. After six steps with one event
    // each, published is 6. Removing bob brings 2, so the wait is for 8 events, with voice.state
    // at index 6 and member.remove last.
    const std::size_t brought = step.first.size() + 1;
    ASSERT_TRUE(eventually([&] { return seen<events::GuildEvent>().size() >= published + brought; }));
    const auto events = seen<events::GuildEvent>();
    // The wait above accepts more events than expected so that it can't miss the moment. This
    // exact comparison then catches a surplus one.
    ASSERT_EQ(events.size(), published + brought);
    for (std::size_t i = 0; i < step.first.size(); ++i)
      EXPECT_EQ(events[published + i].event.find("t")->as_string(), step.first[i]);
    EXPECT_EQ(events.back().event.find("t")->as_string(), step.t);
    EXPECT_EQ(events.back().host, h->origin);
    // Deliberately no eventually here. The event has already been seen, so the state must hold the
    // change at once, and a publish before the state change would fail this check.
    EXPECT_TRUE(step.holds(*h->state.borrow()));
    published += brought;
  }
  s.tx.send(HostCommand{HostCommand::Stop{}});
  // The hook refers to locals of this test, so the session has to end before they go out of scope
  // and before the counter is read.
  s.end.get();
  // The ready's, then channel.create, guild.update, channel.delete and the user's own removal.
  EXPECT_EQ(saves.load(), 5);
}

TEST_F(GatewayTest, ASilentHostIsDroppedAtTheFirstTickPastTheSilenceLimit) {
  host().create_guild(kJoined, "lobby");
  auto h = entry(kJoined);
  instance::GatewayFaults f;
  f.silent = true;
  host().set_faults(kJoined, f);
  auto clock = std::make_shared<sync::ManualClock>();
  Timing t;
  t.tick = 50ms;
  t.silence = 300ms;
  t.clock = clock;
  auto logs = base::log::Capture::install(base::log::Level::info);
  auto s = start_session(h, t);
  // The live loop's tick is the only wait on the clock. Ticks up to 300 ms
  // after the last frame each send a heartbeat; the one at 350 ms drops it.
  for (std::size_t i = 1; i <= 6; ++i) {
    // Waiting until the loop sleeps again before moving the clock makes one advance end one wait.
    // The heartbeat check below then ties that tick to its frame.
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << i;
    clock->advance(t.tick);
    ASSERT_TRUE(eventually([&] { return host().received_count(kJoined, "heartbeat") == i; })) << i;
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(t.tick);
  const SessionEnd end = s.end.get();
  ASSERT_EQ(end.kind, SessionEnd::Kind::Failed);
  EXPECT_EQ(*end.error, CoreError::make(CoreErrorCode::Timeout, "the host stopped answering"));
  EXPECT_EQ(logs->with_message("guild host silent: connection dropped").size(), 1u);
  // Still six: the seventh tick, 350 ms after the last frame, ends the session instead of sending
  // another heartbeat.
  EXPECT_EQ(host().received_count(kJoined, "heartbeat"), 6u);
}

// A command and a tick that wake the live loop together: whichever it
// serves first, the other is not lost.
TEST_F(GatewayTest, AStopThatComesWithATickIsServed) {
  host().create_guild(kJoined, "lobby");
  auto h = entry(kJoined);
  auto clock = std::make_shared<sync::ManualClock>();
  Timing t;
  t.tick = 50ms;
  t.clock = clock;
  auto s = start_session(h, t);
  ASSERT_TRUE(ready(h));
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the live loop waits
  {
    // While the strand is held, the session can't run its handlers. The tick falls due and the
    // stop is queued inside this scope, so the loop finds both when the hold is released.
    sync::testing::ExecutorHold hold(s.strand);
    clock->advance(t.tick);
    ASSERT_TRUE(s.tx.send(HostCommand{HostCommand::Stop{}}));
  }
  // A bounded wait turns a lost stop into a failure with a message, where a plain get() would
  // hang.
  ASSERT_EQ(s.end.wait_for(20s), std::future_status::ready) << "the stop was lost";
  EXPECT_EQ(s.end.get().kind, SessionEnd::Kind::Stopped);
}

TEST_F(GatewayTest, TheFirstFrameMustBeAHelloWithinItsTime) {
  auto h = entry(kJoined);
  struct Case {
    std::string name;
    instance::GatewayFaults faults;
    std::chrono::milliseconds hello;  // short only where it is to run out
    CoreError error;
  };
  instance::GatewayFaults none, first;
  none.no_hello = true;
  first.dispatch_first = true;
  // The second case has a generous 20 s, so its error can't come from the time running out: the
  // wrong first frame itself has to end the session. The two errors differ in code, which tells
  // the two paths apart.
  const std::vector<Case> cases = {{"nothing", none, 300ms, CoreError::make(CoreErrorCode::Timeout)},
                                   {"a dispatch first", first, 20s, CoreError::internal("no hello")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host().set_faults(kJoined, c.faults);
    Timing t;
    t.hello = c.hello;
    auto s = start_session(h, t);
    const SessionEnd end = s.end.get();
    EXPECT_EQ(end.kind, SessionEnd::Kind::Failed);
    EXPECT_EQ(end.error, c.error);
  }
}

TEST_F(GatewayTest, ReauthRequiredReidentifiesWithAFreshNonce) {
  host().create_guild(kJoined, "lobby");
  auto h = entry(kJoined);
  auto s = start_session(h);
  ASSERT_TRUE(ready(h));
  // Taken before the sleep, so that the expiry after the re-identify is greater by at least a
  // whole second step.
  const auto before = h->state.borrow()->session_expires_at;
  std::this_thread::sleep_for(1100ms);  // the host's expiry is in whole seconds
  // Both come before the nonce the first asks for (one request for the two).
  host().reauth_required(kJoined, 30, 2);
  ASSERT_TRUE(eventually([&] { return host().received_count(kJoined, "reidentify") == 1; }));
  ASSERT_TRUE(eventually([&] { return h->state.borrow()->session_expires_at > before; }));
  // Two reauth notices led to one nonce request and one reidentify.
  EXPECT_EQ(host().received_count(kJoined, "nonce.request"), 1u);

  // Reauth with the hello's nonce long used: a new nonce is asked for.
  s.tx.send(HostCommand{HostCommand::Reauth{}});
  ASSERT_TRUE(eventually([&] { return host().received_count(kJoined, "reidentify") == 2; }));
  EXPECT_EQ(host().received_count(kJoined, "nonce.request"), 2u);
  s.tx.send(HostCommand{HostCommand::Stop{}});
  s.end.get();
}

TEST_F(GatewayTest, RequestsAreAnsweredInOrderAndHeartbeatsMeasureTheRoundTrip) {
  const std::string g = host().create_guild(kJoined, "lobby");
  auto h = entry(kJoined);
  Timing t;
  // Short, so that a heartbeat goes out and its answer sets rtt_ms soon, without waiting for the
  // default 20 s period.
  t.tick = 100ms;
  auto s = start_session(h, t);
  ASSERT_TRUE(ready(h));
  const std::string voice = host().create_channel(kJoined, g, "talk", "voice");
  // The host answers once all three are in, so every waiter is queued first.
  instance::GatewayFaults hold;
  hold.hold_frames = 3;
  host().set_faults(kJoined, hold);
  auto gone = sync::make_oneshot<gw::ServerOp>();
  auto first = sync::make_oneshot<gw::ServerOp>();
  auto second = sync::make_oneshot<gw::ServerOp>();
  {
    // Moving the receiver into this scope destroys it at the closing brace, while its sender still
    // goes out with the first request.
    auto dropped = std::move(gone.receiver);  // this requester stops waiting
  }
  s.tx.send(HostCommand{HostCommand::Request{gw::ClientOp::voice_join(voice), std::move(gone.sender)}});
  s.tx.send(HostCommand{HostCommand::Request{gw::ClientOp::voice_join("01HNOPE0000000000000000000"), std::move(first.sender)}});
  s.tx.send(HostCommand{HostCommand::Request{gw::ClientOp::voice_join(voice), std::move(second.sender)}});
  // The host's answers come in request order: joined, error, joined. The first skips the requester
  // that is gone and reaches first, the error reaches second, and the last finds nobody waiting.
  auto a = run(first.receiver.recv());
  auto b = run(second.receiver.recv());
  ASSERT_TRUE(a && b);
  // The answer meant for the gone requester went to the next one waiting.
  EXPECT_EQ(a->name(), "voice.joined");
  EXPECT_EQ(b->name(), "error");
  ASSERT_TRUE(eventually([&] { return h->state.borrow()->rtt_ms.has_value(); }));
  s.tx.send(HostCommand{HostCommand::Stop{}});
  s.end.get();
}

// --- the reconnect loop -------------------------------------------------------

// The same between sessions: a stop that comes with the end of the wait.
TEST(GatewayWaits, AStopThatComesWithTheEndOfTheRetryWaitIsKept) {
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool);
  auto clock = std::make_shared<sync::ManualClock>();
  auto [tx, rx] = sync::make_queue<HostCommand>();
  const auto until = clock->now() + 1s;
  std::promise<conn::WaitInput> first;
  // The coroutine works on the test's locals by reference. They stay alive because the test waits
  // for the result and then joins the pool before it returns.
  auto wait = [&]() -> asio::awaitable<void> { first.set_value(co_await conn::wait_command_or_timer(rx, *clock, until)); };
  asio::co_spawn(strand, wait, asio::detached);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  {
    sync::testing::ExecutorHold hold(strand);
    clock->advance(1s);
    ASSERT_TRUE(tx.send(HostCommand{HostCommand::Stop{}}));
  }
  auto in = first.get_future().get();
  // Either order is allowed. If the end of the wait was served first, the stop must still be in
  // the queue for the next read. Otherwise it is the result itself, and an empty optional there
  // would mean a closed queue.
  if (std::holds_alternative<conn::TimerDone>(in)) {
    auto next = rx.try_recv();
    ASSERT_TRUE(next.has_value()) << "the stop was lost";
    EXPECT_TRUE(std::holds_alternative<HostCommand::Stop>(next->cmd));
  } else {
    auto& command = std::get<std::optional<HostCommand>>(in);
    ASSERT_TRUE(command.has_value());
    EXPECT_TRUE(std::holds_alternative<HostCommand::Stop>(command->cmd));
  }
  pool.join();
}

TEST_F(GatewayTest, BackoffGrowsWithinItsJitterAndReadyResetsIt) {
  host().create_guild(kJoined, "lobby");
  auto h = entry(kJoined);
  auto logs = base::log::Capture::install(base::log::Level::info);
  // The scale shrinks the real waits, from about 2 ms for the first to about 120 ms for the
  // longest, while the logged delay_ms stays unscaled. That is why the bounds below are in
  // full-size milliseconds.
  auto loop = start_refused_loop(h, 0.002);
  ASSERT_TRUE(eventually([&] { return logs->with_message("guild host reconnect scheduled").size() >= 8; }));
  host().set_faults(kJoined, {});
  ASSERT_TRUE(ready(h));
  host().close_gateways(kJoined, 4000);
  ASSERT_TRUE(eventually([&] { return logs->with_message("guild host reconnect scheduled").size() >= 9; }));
  loop.tx.send(HostCommand{HostCommand::Stop{}});
  loop.done.get();

  const auto records = logs->with_message("guild host reconnect scheduled");
  // Lower bounds at 90 percent of the nominal wait, which doubles from 1 s to 32 s. The seventh
  // would be 64 s but is capped at 60 s, so 54000 repeats from there on.
  const std::int64_t lo[] = {900, 1800, 3600, 7200, 14400, 28800, 54000, 54000};
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const auto d = std::stoll(records[i].field("delay_ms"));
    EXPECT_GE(d, lo[i]);
    // Turns the lower bound into 110 percent of the nominal wait: 900 / 9 * 11 is 1100, and 54000
    // / 9 * 11 is 66000.
    EXPECT_LE(d, lo[i] / 9 * 11);
  }
  // After the ready the counter starts again.
  const auto after = std::stoll(records[records.size() - 1].field("delay_ms"));
  EXPECT_GE(after, 900);
  EXPECT_LE(after, 1100);

  // connecting, then failed with a retry time and reconnecting, over and over; closed at the stop.
  const auto states = seen<events::HostConnection>();
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0].state, view::HostConnState::Connecting);
  EXPECT_EQ(states[1].state, view::HostConnState::Failed);
  ASSERT_TRUE(states[1].retry_at_ms.has_value());
  ASSERT_TRUE(states[1].error.has_value());
  // The host's own reason for the refusal reaches the published state.
  EXPECT_EQ(states[1].error->server, net::ApiErrorCode::Forbidden);
  EXPECT_EQ(states[2].state, view::HostConnState::Reconnecting);
  // A new attempt clears the error of the one before.
  EXPECT_FALSE(states[2].error.has_value());
  EXPECT_EQ(states.back().state, view::HostConnState::Closed);
}

TEST_F(GatewayTest, RetryNowCutsTheWaitAndRequestsAreAnsweredUnavailable) {
  auto h = entry(kJoined);
  auto logs = base::log::Capture::install(base::log::Level::info);
  auto loop = start_refused_loop(h, 1000);  // the wait would outlast the test by far
  ASSERT_TRUE(eventually([&] { return logs->with_message("guild host reconnect scheduled").size() == 1; }));

  auto reply = sync::make_oneshot<gw::ServerOp>();
  loop.tx.send(HostCommand{HostCommand::Request{gw::ClientOp::voice_leave(), std::move(reply.sender)}});
  // Neither this nor the reauth may end the wait. Had one done so, the loop would have tried again
  // and the identify count below would be above two.
  loop.tx.send(HostCommand{HostCommand::Send{gw::ClientOp::voice_leave()}});
  loop.tx.send(HostCommand{HostCommand::Reauth{}});
  auto answer = run(reply.receiver.recv());
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->name(), "error");
  EXPECT_EQ(std::get<net::ApiError>(answer->payload).error, net::ApiErrorCode::Unavailable);

  loop.tx.send(HostCommand{HostCommand::RetryNow{}});
  ASSERT_TRUE(eventually([&] { return logs->with_message("guild host reconnect scheduled").size() == 2; }));
  EXPECT_EQ(logs->with_message("guild host retry now").size(), 1u);
  // One from the first attempt and one from the retry.
  EXPECT_EQ(host().received_count(kJoined, "identify"), 2u);
  // The counter kept its value: the second wait is the second step.
  EXPECT_GE(std::stoll(logs->with_message("guild host reconnect scheduled")[1].field("delay_ms")), 1800);

  loop.tx = CommandSender{};  // every sender gone: the loop ends closed
  // Waiting for the loop's end makes sure that its last state has been published before it is
  // read.
  loop.done.get();
  EXPECT_EQ(seen<events::HostConnection>().back().state, view::HostConnState::Closed);
}

TEST_F(GatewayTest, ATooOldBuildWaitsTheLongestAndOnlyTheOwnInstanceAsksForAnUpdate) {
  instance::GatewayFaults f;
  f.too_old = true;
  for (const auto& name : host().names()) host().set_faults(name, f);
  struct Case {
    std::string_view name;
    bool own;
  };
  // The own instance comes first. Events add up over both cases, so the count of one must hold
  // after the first and stay there after the second.
  for (const Case c : {Case{"localhost", true}, Case{kJoined, false}}) {
    SCOPED_TRACE(c.name);
    auto h = entry(c.name);
    // Starts at attempt 2 to show that the counter is raised to the longest wait and not just
    // increased by one.
    auto s = start_session(h, {}, 2);
    const SessionEnd end = s.end.get();
    EXPECT_EQ(end.kind, SessionEnd::Kind::Failed);
    EXPECT_EQ(end.error, (CoreError{CoreErrorCode::Server, net::ApiErrorCode::ClientTooOld, std::nullopt}));
    EXPECT_EQ(*s.attempt, 6u);
    std::uint32_t n = *s.attempt;
    // Counting from 0, attempt 6 is the seventh wait: 64 s capped at 60 s, and 54000 ms after the
    // largest downward jitter.
    EXPECT_GE(backoff_delay(n).count(), 54000);
    const auto updates = seen<events::UpdateRequired>();
    EXPECT_EQ(updates.size(), 1u);  // from the own instance only
    if (c.own) {
      EXPECT_EQ(updates.at(0).host, h->origin);
    }
  }
}

TEST_F(GatewayTest, ARefusedJoinIsNotRetriedAndAStartAfterItClearsTheMark) {
  const std::string g = host().create_guild(kJoined, "lobby");
  auto h = entry(kJoined);
  set_pending_invite(*h, "NOPE123456");
  auto logs = base::log::Capture::install(base::log::Level::info);
  ensure_task(h, core_, rt_.executor());
  // A loop that retried would keep its task running, so the task's end is the first sign that the
  // refusal is final.
  ASSERT_TRUE(eventually([&] { return !task_running(*h); }));
  const auto st = h->state.borrow();
  EXPECT_TRUE(st->join_refused);
  EXPECT_EQ(st->state, view::HostConnState::Failed);
  EXPECT_FALSE(st->guild_session);
  const auto states = seen<events::HostConnection>();
  // Connecting and then failed. A refused join is left as failed and no closed state follows.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].state, view::HostConnState::Failed);
  // No retry time is published, as no further attempt is planned.
  EXPECT_FALSE(states[1].retry_at_ms.has_value());
  EXPECT_EQ(states[1].error->server, net::ApiErrorCode::InviteNotFound);
  EXPECT_EQ(logs->with_message("guild host join refused: not retried").size(), 1u);
  EXPECT_EQ(host().received_count(kJoined, "identify"), 1u);

  // A good invite: the join goes through.
  set_pending_invite(*h, host().create_invite(kJoined, g));
  ensure_task(h, core_, rt_.executor());
  // Checked straight after the call, before any ready: ensure_task clears the mark itself and
  // doesn't leave that to the task.
  EXPECT_FALSE(h->state.borrow()->join_refused);
  ASSERT_TRUE(ready(h));
  // The invite is used up by the join, so a later identify won't send it again.
  EXPECT_FALSE(has_pending_invite(*h));
}

TEST_F(GatewayTest, TheTaskEndsWhenTheCoreIsGone) {
  auto h = entry(kJoined);
  auto logs = base::log::Capture::install(base::log::Level::info);
  // A manual clock keeps the loop in its retry wait until the test ends that wait, so the core is
  // sure to go away in the middle of it.
  auto clock = std::make_shared<sync::ManualClock>();
  auto loop = start_refused_loop(h, 1, clock);
  ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the wait after the first refusal";
  EXPECT_EQ(logs->with_message("guild host reconnect scheduled").size(), 1u);
  const WeakCore weak = core_;
  core_->hosts->remove(h->origin);
  // Drops the rig's own reference. The loop holds a weak one during its wait, so the core can be
  // destroyed here.
  core_.reset();
  clock->advance_to_next();  // the wait ends with the core gone
  EXPECT_EQ(loop.done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
  // Still the one record from the first refusal: the loop ended when it found the core gone and
  // scheduled nothing more.
  EXPECT_EQ(logs->with_message("guild host reconnect scheduled").size(), 1u);
  // Nothing is published once the core is gone, not even closed.
  EXPECT_TRUE(loop.tx.send(HostCommand{HostCommand::Stop{}}) == false);
}

}  // namespace
}  // namespace brindle_case_core_guild_conn_conn_test
