// The account stream against the test instance's stream, on a manual clock:
// the frames it sends and reads, every close code, the back-off, the silence
// rule, the probe and the task's end with the core.
#include "core/account/stream.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/events/events.hpp"
#include "instance/fixture.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace core::account::stream::brindle_case_core_account_stream_test {
namespace {

using namespace std::chrono_literals;
using instance::Fault;
using instance::InstanceConfig;
namespace frames = instance::frames;

TEST(StreamRules, BackoffDoublesToThirtySeconds) {
  // Each wait is computed from the one before it, so the list is a chain of next_backoff calls
  // starting at kFirstBackoff, the same way the task moves from one failed attempt to the next.
  std::vector<std::chrono::seconds> waits{kFirstBackoff};
  while (waits.size() < 8) waits.push_back(next_backoff(waits.back()));
  // Doubling 16 s would give 32 s, so the sixth wait is cut to 30 s. Feeding 30 s back in gives 30
  // s again, which keeps the back-off at its cap however many attempts fail.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

TEST(StreamRules, UrlOnlyForHttpsOrigins) {
  EXPECT_EQ(stream_url("https://acct.example"), "wss://acct.example/acct/v1/stream");
  EXPECT_EQ(stream_url("https://acct.example:8443"), "wss://acct.example:8443/acct/v1/stream");
  // Neither plain http nor a bare host name yields a URL. The task relies on this empty result to
  // stop before it connects, as AnOriginThatIsNotHttpsNeverConnects checks.
  EXPECT_EQ(stream_url("http://acct.example"), std::nullopt);
  EXPECT_EQ(stream_url("acct.example"), std::nullopt);
}

TEST(StreamRules, FrameOpForTheLog) {
  struct Case {
    std::string text;
    std::string op;
  };
  // Text that is not JSON, an op that is not a string and a top-level array all give an empty op.
  // The cut is made at 64 characters, not bytes: the last case has 70 characters of two bytes
  // each, 140 bytes, and keeps 64 whole characters, 128 bytes. A byte limit would leave only 32 of
  // them.
  const Case cases[] = {
      {R"({"op":"presence","d":1})", "presence"},
      {"not json", ""},
      {R"({"op":7})", ""},
      {R"(["op"])", ""},
      {R"({"op":")" + std::string(100, 'x') + R"("})", std::string(64, 'x')},
      {R"({"op":")" + [] { std::string s; for (int i = 0; i < 70; ++i) s += "\xc3\xa9"; return s; }() + "\"}",
       [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xc3\xa9"; return s; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_op(c.text), c.op) << c.text;
}

// One test-instance account with a session, a core whose client reaches the
// instance, and the stream task on a manual clock with recording hooks.
class StreamTest : public instance::InstanceFixture {
 protected:
  // Copies the three fixture members into the instance's config. A derived fixture has to set its
  // members first and call this afterwards; the other way round the instance would start with the
  // defaults.
  void configure(InstanceConfig& c) override {
    c.account.stream_ready = ready_;
    c.account.stream_heartbeat_ack = ack_;
    c.account.stream_too_old = too_old_;
  }

  void SetUp() override {
    InstanceFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // code below would go on to use an instance that may not have started.
    if (HasFatalFailure()) return;
    std::array<std::uint8_t, 32> key{};
    key[0] = 1;
    instance().accounts().seed_account("alice", "a long password", key, "laptop");
    // The session is opened directly on the instance, not through a login, so the request counts
    // the tests read later hold no login traffic.
    auto token = instance().accounts().open_session("alice", 1);
    ASSERT_TRUE(token.has_value());
    token_ = *token;

    auto cfg = core_config(tmp_ / "p", "0.1.3");
    // test_map is an optional and has to hold a map before the next statement indexes into it. The
    // entry sends the instance's name to its loopback port.
    cfg.net.test_map.emplace();
    (*cfg.net.test_map)[instance().name()] =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), instance().port());
    auto steps = OpenSteps::standard();
    // Only the keystore step is replaced. Secrets stay in memory, and the test neither reads nor
    // changes the credential store of the machine it runs on.
    steps.open_keystore = [](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> {
      return std::make_shared<keystore::testing::MemoryStore>();
    };
    auto opened = Core::open(std::move(cfg), steps);
    ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
    core_ = std::move(*opened);
    // The pin goes in before a test can call start(), so the first connection attempt already
    // finds it.
    core_->pins.insert(instance().name(), pin());
    // Subscribing here, before the task exists, means drain_events() cannot miss an event the task
    // publishes early.
    events_.emplace(core_->bus.subscribe());
  }

  // The order matters. The task's hooks and its completion handler use this fixture's members, so
  // the task is cancelled and waited for first. Then the core is released, and only then is the
  // runtime it works on shut down.
  void TearDown() override {
    stop();
    wait_done();
    core_.reset();
    rt_.shutdown();
    InstanceFixture::TearDown();
  }

  // Builds the hooks the task calls in place of the real session code. They run on runtime threads
  // while the test thread reads the same fields, hence mu_. They capture the fixture, so it has to
  // outlive the task.
  Env env() {
    Env e;
    e.session = [this](Core& core) -> std::expected<host::HostTarget, CoreError> {
      std::lock_guard lock(mu_);
      // Clearing logged_in_ makes the core look logged out from the task's next call on, without
      // touching the core or the instance.
      if (!logged_in_) return std::unexpected(CoreError::make(CoreErrorCode::NotLoggedIn));
      return host::HostTarget{origin(), base::SecretString(token_), core.client};
    };
    // There is no co_await while the lock is held, so the coroutine cannot suspend with it and it
    // is released on the thread that took it.
    e.publish_profile = [this](CorePtr, wire::Profile p) -> asio::awaitable<void> {
      std::lock_guard lock(mu_);
      published_.push_back(std::move(p));
      co_return;
    };
    e.end_session = [this](CorePtr, bool replaced) -> asio::awaitable<void> {
      std::lock_guard lock(mu_);
      ended_.push_back(replaced);
      co_return;
    };
    return e;
  }

  // Starts the task on the strand for the fixture's own origin, or for another one given as text.
  // The task gets a weak reference to the core, so core_ stays the fixture's to release.
  void start(std::optional<std::string> origin_text = std::nullopt) {
    // The handle has to exist before the spawn, because its cancellation slot is bound to the
    // completion handler there.
    handle_.emplace(strand_);
    auto body = run(WeakCore(core_), origin_text.value_or(origin()), base::SecretString(token_), env(), clock_);
    // The handler runs when the task returns and also when it ends by an exception, which is
    // dropped. done_ therefore tells that the task ended, not how.
    asio::co_spawn(strand_, std::move(body),
                   asio::bind_cancellation_slot(handle_->slot(), [this](std::exception_ptr) { done_ = true; }));
  }
  // Does nothing before start(). TearDown calls it again after tests that have already stopped the
  // task.
  void stop() {
    if (handle_) handle_->cancel();
  }
  // True at once when no task was started, so TearDown does not sit out the time limit after a
  // SetUp that failed early.
  bool wait_done() {
    return eventually([&] { return !handle_ || done_.load(); });
  }

  template <class F>
  static bool eventually(F f, std::chrono::milliseconds limit = 20s) {
    // The limit runs on the real clock. Timers here are manual, but sockets and threads still take
    // real time, so tests poll for a state instead of expecting it right after an action.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Connected and authenticated, with the heartbeat timer waiting.
  bool connected() {
    // Both halves are needed. If a test advanced the clock after the instance saw the stream but
    // before the task had set its timer, the timer would be set from the later time and the
    // expected tick would not come.
    return eventually([&] { return instance().accounts().stream_count("alice") == 1 && clock_->sleepers() == 1; });
  }
  // The task waits for this long, and nothing else waits.
  bool waiting(std::chrono::seconds d) {
    // The manual clock stands still between advances, so the deadline can be compared exactly: a
    // slow machine delays when the wait appears, not its length. Having a single sleeper also
    // shows that the heartbeat timer of the lost connection is gone.
    return eventually([&] {
      const auto due = clock_->deadlines();
      return due.size() == 1 && due[0] == clock_->now() + d && instance().accounts().stream_count("alice") == 0;
    });
  }
  // The whole text has to match; each match adds one. The count is not per connection: it still
  // reads 3 after the silent peer has been dropped.
  std::size_t heartbeats() const {
    std::size_t n = 0;
    for (const auto& m : instance_->accounts().stream_messages()) n += m == R"({"op":"heartbeat"})";
    return n;
  }
  std::size_t attempts() { return instance().traffic().count("/acct/v1/stream"); }
  std::vector<bool> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Takes what the receiver holds now and stops at the first answer that is not an event. It does
  // not wait, so callers that expect an event poll it.
  std::vector<events::CoreEvent> drain_events() {
    std::vector<events::CoreEvent> out;
    for (;;) {
      auto r = events_->try_recv();
      if (r.index() != 0) break;
      out.push_back(*std::get<0>(r));
    }
    return out;
  }

  bool ready_ = true;
  bool ack_ = true;
  instance::AccountOptions::TooOld too_old_ = instance::AccountOptions::TooOld::No;

  platform::testing::TempDir tmp_;
  // Declared before the strand, the core and the handle, so it is destroyed after them. With two
  // threads, hooks can run while the test thread is reading, which is why done_ is atomic.
  base::Runtime rt_{2};
  asio::any_io_executor strand_ = asio::make_strand(rt_.executor());
  std::shared_ptr<sync::ManualClock> clock_ = std::make_shared<sync::ManualClock>();
  CorePtr core_;
  std::optional<events::Receiver> events_;
  std::string token_;
  std::optional<sync::TaskHandle> handle_;
  std::atomic<bool> done_{false};

  // Guards logged_in_, published_ and ended_, which the Env hooks share with the test thread.
  std::mutex mu_;
  bool logged_in_ = true;
  std::vector<wire::Profile> published_;
  std::vector<bool> ended_;
};

TEST_F(StreamTest, AuthenticatesThenBeatsEveryThirtySeconds) {
  start();
  ASSERT_TRUE(connected());
  const auto sent = instance().accounts().stream_messages();
  // One message means the auth frame went out alone, with no heartbeat beside it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"op":"auth","token":")" + token_ + R"(","client":{"version":"0.1.3","proto":1}})");
  EXPECT_EQ(clock_->deadlines()[0], clock_->now() + kPeriod) << "the first heartbeat is one period away";

  // A peer that answers every heartbeat is never dropped.
  for (std::size_t i = 1; i <= 6; ++i) {
    // Six periods make 180 s, twice the 90 s of silence that is allowed, so the connection can
    // last only if the answers restart the count. Each round waits for the beat and for a newly
    // set timer before the clock moves again.
    clock_->advance(kPeriod);
    ASSERT_TRUE(eventually([&] { return heartbeats() == i && clock_->sleepers() == 1; })) << i;
  }
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ(instance().accounts().stream_count("alice"), 1u);
}

class SilentStreamTest : public StreamTest {
 protected:
  // The instance accepts the stream but sends neither ready nor heartbeat answers, so nothing it
  // sends breaks the silence.
  void configure(InstanceConfig& c) override {
    ready_ = false;
    ack_ = false;
    StreamTest::configure(c);
  }
};

TEST_F(SilentStreamTest, DroppedAtTheFirstTickPastNinetySecondsOfSilence) {
  start();
  ASSERT_TRUE(connected());
  // The ticks at 30, 60 and 90 s each send a heartbeat. At 90 s the silence equals the limit
  // without passing it, so the connection stays until the tick at 120 s.
  for (std::size_t i = 1; i <= 3; ++i) {
    clock_->advance(kPeriod);
    ASSERT_TRUE(eventually([&] { return heartbeats() == i && clock_->sleepers() == 1; })) << i;
    EXPECT_EQ(instance().accounts().stream_count("alice"), 1u) << "90 s is not more than 90 s";
  }
  clock_->advance(kPeriod);
  ASSERT_TRUE(waiting(1s)) << "the fourth tick drops it without a heartbeat, then the back-off";
  EXPECT_EQ(heartbeats(), 3u);
  // No ready came, so the back-off keeps doubling.
  clock_->advance(1s);
  ASSERT_TRUE(connected());
  // The first loss waited 1 s. This connection brought no ready either, so the next wait doubles
  // to 2 s instead of starting over.
  instance().accounts().close_streams("alice", 1000);
  ASSERT_TRUE(waiting(2s));
}

// The tick due at 90 s may run late; it is judged at the instant it was due,
// so the drop comes at the 120 s tick however late the timer fires.
TEST_F(SilentStreamTest, ALateTickIsJudgedWhenItWasDue) {
  start();
  ASSERT_TRUE(connected());
  for (std::size_t i = 1; i <= 2; ++i) {
    clock_->advance(kPeriod);
    ASSERT_TRUE(eventually([&] { return heartbeats() == i && clock_->sleepers() == 1; })) << i;
  }
  // The 90 s tick reaches the loop 5 s late: exactly 90 s of silence, kept.
  clock_->advance(kPeriod + 5s);
  // The clock reads 60 + 35 = 95 s here. Judged by the clock, 95 s of silence would drop the
  // connection one tick early; judged by its due time of 90 s, the tick still sends the third
  // heartbeat.
  ASSERT_TRUE(eventually([&] { return heartbeats() == 3u && clock_->sleepers() == 1; }));
  EXPECT_EQ(instance().accounts().stream_count("alice"), 1u);
  // The next tick is due at 120 s, which is 25 s from now. It is counted from the due time of the
  // last tick, not from when that one ran, so delays do not add up.
  EXPECT_EQ(clock_->deadlines()[0], clock_->now() + kPeriod - 5s) << "the next tick keeps its place";
  // The tick due at 120 s: more than 90 s of silence, dropped.
  clock_->advance(kPeriod - 5s);
  ASSERT_TRUE(waiting(1s));
  EXPECT_EQ(heartbeats(), 3u);
}

TEST_F(StreamTest, BackoffDoublesOverFailedAttemptsAndReadyResetsIt) {
  Fault refuse = Fault::error("/acct/v1/stream", 503, "unavailable");
  // After seven refusals the fault is used up and the eighth upgrade goes through, which is the
  // count checked below.
  refuse.times = 7;
  instance().traffic().add_fault(refuse);
  start();
  for (auto d : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    ASSERT_TRUE(waiting(d)) << d.count();
    clock_->advance(d);
  }
  ASSERT_TRUE(connected());
  EXPECT_EQ(attempts(), 8u);
  // "ready" came with this connection: its loss waits 1 s.
  instance().accounts().close_streams("alice", 1000);
  ASSERT_TRUE(waiting(1s));
  clock_->advance(1s);
  ASSERT_TRUE(connected());
  instance().accounts().close_streams("alice", 1000);
  ASSERT_TRUE(waiting(1s));
  // Refused upgrades and lost connections are retried; neither one ends the session.
  EXPECT_TRUE(ended().empty());
}

TEST_F(StreamTest, CloseCodesAndTheProbe) {
  struct Case {
    const char* name;
    std::uint16_t code;
    std::optional<Fault> me;     // how GET /acct/v1/me answers the probe
    std::size_t probes;          // GET /acct/v1/me sent
    std::optional<bool> ended;   // the session ended, replaced or not
  };
  Fault dropped;
  dropped.path = "/acct/v1/me";
  dropped.drop = true;
  // Code 1000 and a close without a code lead straight to the back-off. Code 4001 makes the task
  // ask GET /acct/v1/me first, and a probe that gets no answer, or a 503, leaves the session in
  // place.
  const Case cases[] = {
      {"1000 is a lost connection", 1000, std::nullopt, 0, std::nullopt},
      {"a close without a code is lost", 0, std::nullopt, 0, std::nullopt},
      {"4001, the instance keeps the session", 4001, std::nullopt, 1, std::nullopt},
      {"4001, probe unreachable", 4001, dropped, 1, std::nullopt},
      {"4001, probe says another code", 4001, Fault::error("/acct/v1/me", 503, "unavailable"), 1, std::nullopt},
      {"4001, session_invalid", 4001, Fault::error("/acct/v1/me", 401, "session_invalid"), 1, false},
      {"4001, 401 without a body", 4001, Fault::bare_status("/acct/v1/me", 401), 1, false},
      {"4001, device_replaced", 4001, Fault::error("/acct/v1/me", 403, "device_replaced"), 1, true},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(connected());
    // The fault of the previous round has to go first, or it would answer this round's probe.
    instance().traffic().clear_faults();
    if (c.me) instance().traffic().add_fault(*c.me);
    const auto before = instance().traffic().count("/acct/v1/me");
    instance().accounts().close_streams("alice", c.code);
    if (c.ended) {
      ASSERT_TRUE(wait_done());
      EXPECT_EQ(ended(), std::vector<bool>{*c.ended});
      EXPECT_EQ(instance().traffic().count("/acct/v1/me") - before, c.probes);
      return;  // the last case: the task is over
    }
    ASSERT_TRUE(waiting(1s));
    // The task starts its back-off only after the probe is decided, so once waiting() holds the
    // count is final.
    EXPECT_EQ(instance().traffic().count("/acct/v1/me") - before, c.probes);
    EXPECT_TRUE(ended().empty());
    clock_->advance(1s);
  }
}

TEST_F(StreamTest, RevokedFrames) {
  struct Case {
    std::string reason;
    bool probed;
  };
  // A reason the task does not know is probed like the known ones. device_replaced stands last
  // because it ends the task, while the other four reconnect for the next round.
  const Case cases[] = {{"logout", true}, {"password_changed", true}, {"account_disabled", true},
                        {"something_new", true}, {"device_replaced", false}};
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_TRUE(connected());
    const auto before = instance().traffic().count("/acct/v1/me");
    instance().accounts().push_frame("alice", frames::revoked(c.reason));
    if (!c.probed) {
      ASSERT_TRUE(wait_done());
      EXPECT_EQ(ended(), std::vector<bool>{true});
      EXPECT_EQ(instance().traffic().count("/acct/v1/me"), before) << "replaced ends without a request";
      return;
    }
    // The session still holds on the instance: the probe keeps it.
    ASSERT_TRUE(eventually([&] { return instance().traffic().count("/acct/v1/me") == before + 1; }));
    ASSERT_TRUE(waiting(1s));
    clock_->advance(1s);
  }
}

TEST_F(StreamTest, RevokedAndProbedOutWithoutASession) {
  start();
  ASSERT_TRUE(connected());
  {
    std::lock_guard lock(mu_);
    logged_in_ = false;  // the probe finds no session: ended, without a request
  }
  instance().accounts().push_frame("alice", frames::revoked("logout"));
  ASSERT_TRUE(wait_done());
  // The value is false because the session ended without the device having been replaced.
  EXPECT_EQ(ended(), std::vector<bool>{false});
  EXPECT_EQ(instance().traffic().count("/acct/v1/me"), 0u);
}

TEST_F(StreamTest, UnknownFramesAreSkippedAndLogged) {
  auto capture = base::log::Capture::install();
  start();
  ASSERT_TRUE(connected());
  const std::string long_op(100, 'q');
  // Four kinds of frame: an unknown op, text that is not JSON, an op longer than the log keeps,
  // and a known op that lacks its reason.
  for (const std::string& f : {std::string(R"({"op":"presence"})"), std::string("not json"),
                               R"({"op":")" + long_op + "\"}", std::string(R"({"op":"revoked"})")})
    instance().accounts().push_frame("alice", f);
  const auto skipped = [&] { return capture->with_message("account stream frame skipped (unknown to this build)"); };
  ASSERT_TRUE(eventually([&] { return skipped().size() == 4; }));
  const auto records = skipped();
  EXPECT_EQ(records[0].field("op"), "\"presence\"");
  EXPECT_EQ(records[1].field("op"), "\"\"");
  EXPECT_EQ(records[2].field("op"), "\"" + std::string(64, 'q') + "\"");
  EXPECT_EQ(records[3].field("op"), "\"revoked\"") << "a known op without its member";
  for (const auto& r : records) {
    EXPECT_EQ(r.level, base::log::Level::debug);
    EXPECT_EQ(r.target, kTarget);
  }
  // The same connection is still open after all four, so a frame the task cannot use does not cost
  // a reconnect.
  EXPECT_EQ(instance().accounts().stream_count("alice"), 1u);
  EXPECT_EQ(attempts(), 1u);
}

TEST_F(StreamTest, AMessageOverOneMebibyteEndsTheConnection) {
  start();
  ASSERT_TRUE(connected());
  // The 40 bytes left under the cap make room for the JSON around the name, which the next line
  // confirms.
  const std::string small = frames::profile_updated(std::string(kMessageCap - 40, 'a'));
  ASSERT_LE(small.size(), kMessageCap);
  instance().accounts().push_frame("alice", small);
  // A profile_updated frame makes the task fetch the profile, so this request is the sign that the
  // large frame was read in full.
  ASSERT_TRUE(eventually([&] { return instance().traffic().count("/acct/v1/profile") == 1; }));
  EXPECT_EQ(instance().accounts().stream_count("alice"), 1u);
  // The name alone fills the cap, so the JSON around it pushes the message over.
  instance().accounts().push_frame("alice", frames::profile_updated(std::string(kMessageCap, 'a')));
  ASSERT_TRUE(waiting(1s));
}

TEST_F(StreamTest, ProfileUpdatedFetchesAndPublishesTheProfile) {
  start();
  ASSERT_TRUE(connected());
  instance().accounts().push_frame("alice", frames::profile_updated("someone else"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return published_.size() == 1;
  }));
  {
    std::lock_guard lock(mu_);
    // The frame named someone else, yet the profile published is that of the session's own
    // account: the name in the frame does not choose what is fetched.
    EXPECT_EQ(published_[0].handle, "alice@" + instance().name());
    logged_in_ = false;  // no session: the refresh is skipped, the connection stays
  }
  instance().accounts().push_frame("alice", frames::profile_updated("alice"));
  instance().accounts().push_frame("alice", frames::heartbeat_ack());
  clock_->advance(kPeriod);
  // The heartbeat shows the task still serving this connection, while the profile count stays at
  // one.
  ASSERT_TRUE(eventually([&] { return heartbeats() == 1; }));
  EXPECT_EQ(instance().traffic().count("/acct/v1/profile"), 1u);
  EXPECT_EQ(instance().accounts().stream_count("alice"), 1u);
}

class TooOldTest : public StreamTest {
 protected:
  void configure(InstanceConfig& c) override {
    too_old_ = instance::AccountOptions::TooOld::Frame;
    StreamTest::configure(c);
  }
  // Each refusal announces the update and waits 30 s, never doubled.
  void expect_refusals(int rounds, const std::string& host) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      std::vector<events::CoreEvent> evs;
      ASSERT_TRUE(eventually([&] {
        for (auto& e : drain_events()) evs.push_back(std::move(e));
        return !evs.empty();
      }));
      ASSERT_TRUE(waiting(kTooOldWait));
      for (auto& e : drain_events()) evs.push_back(std::move(e));
      ASSERT_EQ(evs.size(), 1u);
      ASSERT_TRUE(std::holds_alternative<events::UpdateRequired>(evs[0].kind()));
      EXPECT_EQ(std::get<events::UpdateRequired>(evs[0].kind()).host, host);
      clock_->advance(kTooOldWait);
    }
  }
};

class TooOldCloseTest : public TooOldTest {
 protected:
  // Calls StreamTest::configure directly, past the TooOldTest version that picks the frame, and
  // sets the close afterwards because the base call writes the same field.
  void configure(InstanceConfig& c) override {
    StreamTest::configure(c);
    c.account.stream_too_old = instance::AccountOptions::TooOld::Close;
  }
};

TEST_F(TooOldTest, FrameWaitsThirtySecondsAndAnnouncesTheUpdate) {
  auto capture = base::log::Capture::install();
  start();
  expect_refusals(3, origin());
  EXPECT_EQ(capture->with_message("account stream: this app is too old for the instance (update required)").size(),
            3u);
}

TEST_F(TooOldCloseTest, Close4026WaitsThirtySecondsAndAnnouncesTheUpdate) {
  start();
  expect_refusals(2, origin());
}

TEST_F(TooOldTest, TheUpdateNamesTheNormalisedOriginAndALaterLossWaitsThirtySeconds) {
  // An upper-case host and an explicit port: lower-cased, and the port kept
  // because it is not 443.
  const std::string loud = "https://LOCALHOST:" + std::to_string(instance().port());
  start(loud);
  std::vector<events::CoreEvent> evs;
  ASSERT_TRUE(eventually([&] {
    evs = drain_events();
    return !evs.empty();
  }));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<events::UpdateRequired>(evs[0].kind()).host, origin());
  ASSERT_TRUE(waiting(kTooOldWait));
  // The next attempts fail before any "ready": the back-off stays at 30 s.
  Fault refuse = Fault::error("/acct/v1/stream", 503, "unavailable");
  refuse.times = 2;
  instance().traffic().add_fault(refuse);
  // The first attempt was the too-old answer, so the two refused upgrades are attempts 2 and 3.
  for (std::size_t i = 2; i <= 3; ++i) {
    clock_->advance(30s);
    ASSERT_TRUE(eventually([&] { return attempts() == i; }));
    ASSERT_TRUE(waiting(30s));
    EXPECT_TRUE(drain_events().empty()) << "a refused upgrade is no too-old answer";
  }
}

TEST_F(StreamTest, TheTaskEndsWithTheCore) {
  start();
  ASSERT_TRUE(connected());
  events_.reset();
  core_.reset();  // the task holds only a weak reference
  clock_->advance(kPeriod);
  ASSERT_TRUE(waiting(1s)) << "the tick finds the core gone and closes";
  // The tick looks for the core before it sends, so the beat that was due is not sent.
  EXPECT_EQ(heartbeats(), 0u);
  clock_->advance(1s);
  ASSERT_TRUE(wait_done()) << "the next attempt finds no core";
  EXPECT_EQ(attempts(), 1u);
}

TEST_F(StreamTest, StoppedDuringTheBackoffMakesNoFurtherAttempt) {
  start();
  ASSERT_TRUE(connected());
  instance().accounts().drop_streams("alice");
  ASSERT_TRUE(waiting(1s));
  stop();
  ASSERT_TRUE(wait_done());
  // Moves the clock past the end of the wait. A timer that had survived the stop would fire now
  // and show up as a second attempt.
  clock_->advance(1s);
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ(clock_->sleepers(), 0u);
}

TEST_F(StreamTest, StoppedWhileConnectedClosesTheConnection) {
  start();
  ASSERT_TRUE(connected());
  stop();
  ASSERT_TRUE(wait_done());
  // The instance notices the close in its own time, possibly after the task has ended, so this is
  // polled.
  ASSERT_TRUE(eventually([&] { return instance().accounts().stream_count("alice") == 0; }));
  EXPECT_EQ(clock_->sleepers(), 0u) << "the heartbeat timer went with it";
}

TEST_F(StreamTest, AnOriginThatIsNotHttpsNeverConnects) {
  auto capture = base::log::Capture::install();
  start("http://" + instance().name() + ":" + std::to_string(instance().port()));
  // The task ends by itself here; nothing cancels it.
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(attempts(), 0u);
  EXPECT_EQ(capture->with_message("account stream not started: the account origin is not https").size(), 1u);
}

}  // namespace
}  // namespace core::account::stream
