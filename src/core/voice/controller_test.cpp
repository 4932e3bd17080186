// The voice controller against fake ports and a manual clock: each scenario
// is a list of steps, and each step checks the operation's answer, every
// frame and locator call it made, in order, the events it published and how
// much (manual) time it took.
#include "core/voice/controller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "json/record.hpp"

namespace core::voice::brindle_case_core_voice_controller_test {
namespace {

namespace asio = boost::asio;
namespace gw = wire::gateway;
using namespace std::chrono_literals;

// What the fake host does with one port call.
struct Joined {
  // In `request` this becomes a voice.joined frame with these values. `send` looks only for Fails
  // and Hangs, so there an empty `Joined{}` just means the frame was taken.
  std::string guild_id, channel_id, token;
};
// An error frame sent by the host itself, so the port call succeeds and `host_join` has to turn
// the payload into an error that carries the host's code.
struct Refused {
  net::ApiErrorCode code;
  std::optional<std::string> detail;
};
// The port call itself fails with this error and no frame comes back, so nothing in the error
// stems from the host unless the step puts it there.
struct Fails {
  CoreError error;
};
struct Other {};  // some frame that is no answer to voice.join
// In `request` this sleeps for the timeout the caller passed, in `send` for 15 s. Both sleeps are
// on the manual clock, so they cost no real time.
struct Hangs {};  // never ready, or never answers: the port's own wait runs out
using Reply = std::variant<Joined, Refused, Fails, Other, Hangs>;

// The prefix keeps a failure apart from "ok" and "session ..." when a step compares its answer as
// plain text.
std::string describe(const CoreError& e) { return "error " + json::to_json(e); }

// One list shared by the fake host and the fake locator, so a step checks the order across both,
// such as "release k1" before the voice.join request.
class Trace {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }
  // Hands over the lines and leaves the list empty, so the next step sees only its own calls.
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 private:
  std::vector<std::string> lines_;
};

// Plays the host side from a script. The two awaited calls, `request` and `send`, take their
// replies from one queue in call order; `send_now` is immediate, never touches the queue and fails
// only through `send_now_fails`.
class FakeHost final : public VoiceHostPort {
 public:
  FakeHost(Trace& trace, sync::Clock& clock) : trace_(trace), clock_(clock) {}

  std::deque<Reply> replies;  // for request and send, in call order
  // While set, it fails each `send_now` of the step; the test loop assigns it anew before every
  // step.
  std::optional<CoreError> send_now_fails;

  // Takes exactly one reply per call and maps it to a frame, a port error or a wait that ends in
  // Timeout.
  asio::awaitable<std::expected<gw::ServerOp, CoreError>> request(std::string host, gw::ClientOp op,
                                                                  std::chrono::milliseconds timeout) override {
    using Out = std::expected<gw::ServerOp, CoreError>;
    // Recorded before the reply is looked at, so a request that fails or hangs still shows up in
    // the trace. The timeout is part of the line, which pins the answer time to 10000ms.
    trace_.add("request " + host + " " + std::string(op.encode().view()) + " " +
               std::to_string(timeout.count()) + "ms");
    const Reply r = next();
    if (auto* j = std::get_if<Joined>(&r)) co_return Out(gw::ServerOp{wire::VoiceJoined{j->guild_id, j->channel_id, j->token, "/lk"}});
    if (auto* f = std::get_if<Refused>(&r)) {
      net::ApiError e;
      e.error = f->code;
      e.detail = f->detail;
      // The device name and the retry time are filled in although the expected error JSON has
      // neither: only the code and the detail may come through `host_join`.
      e.device_name = "laptop";
      e.retry_after_s = 3;
      co_return Out(gw::ServerOp{std::move(e)});
    }
    if (auto* f = std::get_if<Fails>(&r)) co_return Out(std::unexpect, f->error);
    if (std::holds_alternative<Other>(r)) co_return Out(gw::ServerOp{gw::HeartbeatAck{}});
    // Suspends until `drive` moves the clock on, which is how a hanging join comes to take 10 s in
    // the step's `took`. The result of the sleep is ignored, so this ends in Timeout either way.
    co_await clock_.sleep_for(timeout);
    co_return Out(std::unexpect, CoreError::make(CoreErrorCode::Timeout));
  }

  // Unlike `request`, an empty queue counts as success here, so a step needs to script a leave or
  // a state frame only if it should fail, hang or come before another scripted reply.
  asio::awaitable<std::expected<void, CoreError>> send(std::string host, gw::ClientOp op) override {
    trace_.add("send " + host + " " + std::string(op.encode().view()));
    // When a later `request` in the same step needs a reply, the send before it must have one too,
    // or it would eat it. That is why the join on h2 that is refused scripts `{Joined{},
    // kForbidden}`: the first goes to the leave on h1, the second to the join.
    if (replies.empty()) co_return std::expected<void, CoreError>{};  // ready and taken
    const Reply r = next();
    if (auto* f = std::get_if<Fails>(&r)) co_return std::unexpected(f->error);
    if (std::holds_alternative<Hangs>(r)) {
      // The port waits 15 s for a host that never becomes ready.
      if (!co_await clock_.sleep_for(15s)) co_return std::unexpected(CoreError::make(CoreErrorCode::Cancelled));
      co_return std::unexpected(CoreError::make(CoreErrorCode::Timeout));
    }
    // Joined, Refused and Other all end here: a send has no answer frame, so they only mean that
    // it was taken.
    co_return std::expected<void, CoreError>{};
  }

  // Not a coroutine, so it neither waits nor moves the clock. The line is traced before the
  // failure check, so a failed frame is still listed among the step's calls.
  std::expected<void, CoreError> send_now(std::string_view host, gw::ClientOp op) override {
    trace_.add("send_now " + std::string(host) + " " + std::string(op.encode().view()));
    if (send_now_fails) return std::unexpected(*send_now_fails);
    return {};
  }

 private:
  // Returns the reply by value because the queue entry is gone after the pop, while the coroutine
  // may still need the reply after it suspends.
  Reply next() {
    // Throwing makes a surplus request stand out instead of being given a default answer. The
    // opposite case, a reply nobody asked for, is caught by the loop's check that the queue is
    // empty.
    if (replies.empty()) throw std::logic_error("the host was asked more than the step scripted");
    Reply r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  Trace& trace_;
  sync::Clock& clock_;
};

class FakeLocator final : public MediaLocator {
 public:
  explicit FakeLocator(Trace& trace) : trace_(trace) {}
  bool fails = false;

  std::expected<MediaEndpoint, CoreError> locate(std::string_view host) override {
    trace_.add("locate " + std::string(host));
    if (fails) return std::unexpected(CoreError::bad_request("relay upstream origin x is not https://<host>[:port]"));
    // Counted only after the failure check, so a failed `locate` uses up no number. After a first
    // join and one failed rejoin, the next success is therefore session 2.
    const auto n = std::to_string(++count_);
    return MediaEndpoint{"s" + n, "ws://relay/" + n, "k" + n};
  }
  // Only traced, without checking that the key was handed out. A second rejoin after a failed one
  // must show no release line, because the first has already released the route.
  void release(std::string_view key) override { trace_.add("release " + std::string(key)); }

 private:
  Trace& trace_;
  int count_ = 0;
};

// Turns each event into one line of text, kept in order of arrival. An event of any other kind
// becomes "other", so it still breaks a step that did not expect it.
class Sink final : public VoiceEventSink {
 public:
  void emit(events::CoreEvent e) override {
    if (auto* s = std::get_if<events::VoiceSessionChanged>(&e.kind())) {
      got.push_back("voice.session " + json::to_json(*s));
    } else if (auto* r = std::get_if<events::VoiceRelay>(&e.kind())) {
      got.push_back("voice.relay " + json::to_json(r->session));
    } else {
      got.push_back("other");
    }
  }
  std::vector<std::string> got;
};

// The defaults are expectations as well, except for `took`: a bare `{"speaking 0"}` demands the
// answer "ok", no port or locator call and no event. The field order matters, since the table
// fills steps by position.
struct Step {
  std::string op;  // join HOST GUILD CHANNEL | leave | state M D E | speaking B | rtt N | rejoin | ready HOST CHANNEL|- | wait S
  std::vector<Reply> replies = {};
  std::string answer = "ok";
  std::vector<std::string> calls = {};
  std::vector<std::string> events = {};
  // Manual time the step must take, in whole seconds; nullopt leaves the time unchecked.
  std::optional<std::chrono::seconds> took = std::nullopt;
  bool locate_fails = false;
  std::optional<CoreError> send_now_fails = std::nullopt;
};

// The steps run in order on one rig, so each starts from the session, flags, gates and clock that
// the earlier ones left behind.
struct Case {
  std::string name;
  std::vector<Step> steps;
};

// Everything one scenario needs. The trace and the clock are declared before the two fakes because
// these keep references to them, and members are built in declaration order.
class Rig {
 public:
  Trace trace;
  sync::ManualClock clock;
  FakeHost host{trace, clock};
  FakeLocator media{trace};
  Sink sink;
  VoiceController c;
  // Declared last and so destroyed first: handlers still queued in it go before the controller and
  // the ports they may refer to.
  asio::io_context ctx;

  VoicePorts ports() { return VoicePorts{host, media, sink, clock}; }

  // Runs one coroutine to its end on this thread. `poll` runs whatever is ready; if the coroutine
  // is still not done, it must be asleep, so the clock jumps to the next sleeper's time. A leave
  // to a hanging host has sleepers at 2 s and 15 s: the first jump goes to 2 s, the deadline wins,
  // and the step has taken 2 s.
  template <class T>
  T drive(asio::awaitable<T> aw) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    // The locals are captured by reference, which holds because the loop below does not return
    // before `done` is set.
    asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out.emplace(std::move(v));
      done = true;
    });
    // A context that ran out of work in an earlier `drive` stays stopped, and `poll` on a stopped
    // context runs nothing.
    ctx.restart();
    while (!done) {
      ctx.poll();
      if (done) break;
      // With nothing ready and nobody asleep the coroutine could never finish, so this throws
      // instead of looping for ever.
      if (clock.sleepers() == 0) throw std::logic_error("the step waits for nothing");
      clock.advance_to_next();
    }
    // An exception from inside the coroutine, such as the one for an unscripted request, comes out
    // here in the test's own call stack.
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }

  // Runs one step: the first word picks the operation, the rest are its arguments, and the result
  // comes back as the text that is compared with `Step::answer`. Awaited operations go through
  // `drive`; the others are called directly and cannot use up manual time.
  std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    auto done = [](const std::expected<void, CoreError>& r) { return r ? std::string("ok") : describe(r.error()); };
    auto session = [](const VoiceController::Session& s) {
      return s ? "session " + json::to_json(*s) : describe(s.error());
    };
    if (op == "join") {
      std::string h, g, ch;
      in >> h >> g >> ch;
      return session(drive(c.join(ports(), view::GuildRef{h, g}, ch)));
    }
    if (op == "leave") {
      // `drive` keeps its result in a `std::optional<T>`, which cannot hold void, so the leave is
      // wrapped in a coroutine that returns a dummy int.
      drive([](VoiceController& c, VoicePorts p) -> asio::awaitable<int> {
        co_await c.leave(p);
        co_return 0;
      }(c, ports()));
      return "ok";
    }
    if (op == "state") {
      // The flags are written as 0 or 1 in the step, in the order mute, deaf, microphone error,
      // and turn into bool in the call.
      int m, d, e;
      in >> m >> d >> e;
      return done(c.set_state(ports(), m, d, e));
    }
    if (op == "speaking") {
      int b;
      in >> b;
      return done(c.speaking(ports(), b));
    }
    if (op == "rtt") {
      std::uint32_t n;
      in >> n;
      return done(c.rtt(ports(), n));
    }
    if (op == "rejoin") return session(drive(c.rejoin(ports())));
    if (op == "ready") {
      std::string h, ch;
      in >> h >> ch;
      // The ready is for user u1, so only a voice state with that id can count as the user's own.
      events::GuildReady ready{h, "u1", {}};
      wire::GuildFull g;
      // Another member in the channel never counts for the user.
      wire::VoiceState other;
      other.guild_id = "g1";
      other.user_id = "u2";
      other.channel_id = "c1";
      g.voice_states.push_back(other);
      // "-" leaves out the user's own voice state, which plays a host that no longer has the user
      // in a channel. The guild is g1 in both states, the same one every scenario joins.
      if (ch != "-") {
        wire::VoiceState me;
        me.guild_id = "g1";
        me.user_id = "u1";
        me.channel_id = ch;
        g.voice_states.push_back(me);
      }
      ready.guilds.push_back(g);
      // The outcome is compared by its name, for example "Rebound" or "AskedRejoin".
      return std::string(to_string(drive(c.on_gateway_ready(ports(), ready))));
    }
    if (op == "wait") {
      int s;
      in >> s;
      // Moves time between operations, when no coroutine is being driven. This is what lets the
      // rejoin gate and the rtt interval run out.
      clock.advance(std::chrono::seconds(s));
      return "ok";
    }
    // A misspelt operation ends the test here; otherwise a step might pass without having done
    // anything.
    throw std::logic_error("unknown step " + line);
  }
};

// The expected frames are literal text, so a change in the wire format or in the 10 s answer time
// shows up here.
const std::string kJoinC1 = R"(request h1 {"op":"voice.join","d":{"channel_id":"c1"}} 10000ms)";
const std::string kJoinC2 = R"(request h1 {"op":"voice.join","d":{"channel_id":"c2"}} 10000ms)";
const std::string kJoinH2 = R"(request h2 {"op":"voice.join","d":{"channel_id":"c1"}} 10000ms)";
const std::string kLeaveH1 = R"(send h1 {"op":"voice.leave"})";
const std::string kConnecting = R"(voice.session {"state":"connecting","error":null})";
const std::string kReconnecting = R"(voice.session {"state":"reconnecting","error":null})";
const std::string kLeft = R"(voice.session {"state":"left","error":null})";
std::string session_json(int n, std::string host = "h1", std::string channel = "c1", std::string token = "t") {
  return R"({"relay_url":"ws://relay/)" + std::to_string(n) + R"(","lk_token":")" + token + R"(","session_id":"s)" +
         std::to_string(n) + R"(","guild":{"host":")" + host + R"(","guild_id":"g1"},"channel_id":")" + channel + "\"}";
}
// `how` is the port call the frame takes: "send_now" when `set_state` reports a change, "send"
// when a rebound or a rejoin repeats the remembered flags to the host.
std::string state_frame(const std::string& how, const std::string& host, bool m, bool d, bool e) {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return how + " " + host + R"( {"op":"voice.state","d":{"self_mute":)" + b(m) + R"(,"self_deaf":)" + b(d) +
         R"(,"mic_error":)" + b(e) + "}}";
}
// The ids must match the guild and channel of the step's join, because `host_join` refuses an
// answer for any other pair.
const Joined kOk{"g1", "c1", "t"};
const Joined kOkC2{"g1", "c2", "t"};
const Refused kForbidden{net::ApiErrorCode::Forbidden, "no entry"};
// What `kForbidden` looks like after `host_join`: the code is "server" and the host's own code
// moves to the "server" field. In the two errors below that field is null, which tells a local
// failure from a refusal by the host.
const std::string kForbiddenError = R"({"code":"server","server":"forbidden","detail":"no entry"})";
const std::string kTimeoutError = R"({"code":"timeout","server":null,"detail":null})";
const std::string kNetworkError = R"({"code":"network","server":null,"detail":null})";

// The usual opening: it leaves a session on h1 with route k1, so the next operation that gives up
// the route must show "release k1" first.
Step first_join() { return {"join h1 g1 c1", {kOk}, "session " + session_json(1), {kJoinC1, "locate h1"}, {kConnecting}}; }

// Replies are listed in the order the port is asked: in a rejoin `kOk` answers the request and
// `Joined{}` the state frame after it. Times add up over a scenario. In the rtt steps 100 goes out
// at once, 108 is only 8 ms away, 120 after 3 s differs enough but comes too early, and the same
// 120 after 6 s passes.
const Case kCases[] = {
    {"a join on the same host sends no leave; the old route is released",
     {first_join(),
      {"join h1 g1 c2", {kOkC2}, "session " + session_json(2, "h1", "c2"), {"release k1", kJoinC2, "locate h1"},
       {kConnecting}}}},
    {"a join on another host leaves the old one first, waiting at most 2 s for it",
     {first_join(),
      {"join h2 g1 c1",
       {Hangs{}, kOk},
       "session " + session_json(2, "h2"),
       {"release k1", kLeaveH1, kJoinH2, "locate h2"},
       {kConnecting},
       2s}}},
    {"an error frame with an earlier session on that host: leave sent, error published, memory gone",
     {first_join(),
      {"join h1 g1 c2",
       {kForbidden},
       "error " + kForbiddenError,
       {"release k1", kJoinC2, kLeaveH1},
       {R"(voice.session {"state":"error","error":)" + kForbiddenError + "}"}},
      {"rejoin", {}, R"(error {"code":"not_in_voice","server":null,"detail":null})"}}},
    {"an error frame without a session on that host: no leave",
     {{"join h1 g1 c1",
       {kForbidden},
       "error " + kForbiddenError,
       {kJoinC1},
       {R"(voice.session {"state":"error","error":)" + kForbiddenError + "}"}}}},
    {"a timed-out join on the same host is published but sends no leave (no host code)",
     {first_join(),
      {"join h1 g1 c2",
       {Hangs{}},
       "error " + kTimeoutError,
       {"release k1", kJoinC2},
       {R"(voice.session {"state":"error","error":)" + kTimeoutError + "}"},
       10s}}},
    {"a locator failure: leave sent, memory cleared, no event",
     {{"join h1 g1 c1",
       {kOk},
       R"(error {"code":"bad_request","server":null,"detail":"relay upstream origin x is not https://<host>[:port]"})",
       {kJoinC1, "locate h1", kLeaveH1},
       {},
       std::nullopt,
       true},
      {"rejoin", {}, R"(error {"code":"not_in_voice","server":null,"detail":null})"}}},
    {"a voice.joined for another guild or channel is refused",
     {{"join h1 g1 c1",
       {Joined{"g2", "c1", "t"}},
       R"(error {"code":"internal","server":null,"detail":"the host answered voice.join for another channel"})",
       {kJoinC1},
       {R"(voice.session {"state":"error","error":{"code":"internal","server":null,"detail":"the host answered voice.join for another channel"}})"}},
      {"join h1 g1 c1",
       {Joined{"g1", "c2", "t"}},
       R"(error {"code":"internal","server":null,"detail":"the host answered voice.join for another channel"})",
       {kJoinC1},
       {R"(voice.session {"state":"error","error":{"code":"internal","server":null,"detail":"the host answered voice.join for another channel"}})"}},
      {"join h1 g1 c1",
       {Other{}},
       R"(error {"code":"internal","server":null,"detail":"unexpected reply to voice.join"})",
       {kJoinC1},
       {R"(voice.session {"state":"error","error":{"code":"internal","server":null,"detail":"unexpected reply to voice.join"}})"}}}},
    {"flags survive a join to another channel and come back on a rebound",
     {first_join(),
      {"state 1 0 1", {}, "ok", {state_frame("send_now", "h1", true, false, true)}},
      {"join h1 g1 c2", {kOkC2}, "session " + session_json(2, "h1", "c2"), {"release k1", kJoinC2, "locate h1"},
       {kConnecting}},
      {"ready h1 c2", {}, "Rebound", {state_frame("send", "h1", true, false, true)}}}},
    {"flags are dropped by a leave",
     {first_join(),
      {"state 1 1 1", {}, "ok", {state_frame("send_now", "h1", true, true, true)}},
      {"leave", {}, "ok", {"release k1", kLeaveH1}, {kLeft}},
      {"leave", {}, "ok", {}, {}},
      {"join h1 g1 c1", {kOk}, "session " + session_json(2), {kJoinC1, "locate h1"}, {kConnecting}},
      {"ready h1 c1", {}, "Rebound", {state_frame("send", "h1", false, false, false)}}}},
    {"flags are dropped by a failed join",
     {first_join(),
      {"state 1 0 0", {}, "ok", {state_frame("send_now", "h1", true, false, false)}},
      {"join h2 g1 c1", {Joined{}, kForbidden}, "error " + kForbiddenError, {"release k1", kLeaveH1, kJoinH2},
       {R"(voice.session {"state":"error","error":)" + kForbiddenError + "}"}},
      {"join h1 g1 c1", {kOk}, "session " + session_json(2), {kJoinC1, "locate h1"}, {kConnecting}},
      {"rejoin", {kOk, Joined{}}, "session " + session_json(3),
       {"release k2", kJoinC1, state_frame("send", "h1", false, false, false), "locate h1"},
       {kReconnecting, "voice.relay " + session_json(3)}}}},
    {"outside a session: speaking and rtt send nothing, set_state is refused",
     {{"speaking 1"},
      {"rtt 100"},
      {"state 1 0 0", {}, R"(error {"code":"not_in_voice","server":null,"detail":null})"}}},
    {"the rejoin gate after a success: refused at 3 s, allowed at 6 s",
     {first_join(),
      {"rejoin", {kOk, Joined{}}, "session " + session_json(2),
       {"release k1", kJoinC1, state_frame("send", "h1", false, false, false), "locate h1"},
       {kReconnecting, "voice.relay " + session_json(2)}},
      {"wait 3"},
      {"rejoin", {}, R"(error {"code":"bad_request","server":null,"detail":"voice.rejoin was already tried"})"},
      {"wait 3"},
      {"rejoin", {kOk, Joined{}}, "session " + session_json(3),
       {"release k2", kJoinC1, state_frame("send", "h1", false, false, false), "locate h1"},
       {kReconnecting, "voice.relay " + session_json(3)}}}},
    {"the rejoin gate after a refusal: refused at 20 s, allowed at 30 s",
     {first_join(),
      {"rejoin", {kForbidden}, "error " + kForbiddenError, {"release k1", kJoinC1},
       {kReconnecting, R"(voice.session {"state":"error","error":)" + kForbiddenError + "}"}},
      // The refusal cleared the memory: a new join, then the gate still holds.
      {"join h1 g1 c1", {kOk}, "session " + session_json(2), {kJoinC1, "locate h1"}, {kConnecting}},
      {"wait 20"},
      {"rejoin", {}, R"(error {"code":"bad_request","server":null,"detail":"voice.rejoin was already tried"})"},
      {"wait 10"},
      {"rejoin", {kOk, Joined{}}, "session " + session_json(3),
       {"release k2", kJoinC1, state_frame("send", "h1", false, false, false), "locate h1"},
       {kReconnecting, "voice.relay " + session_json(3)}}}},
    {"a timed-out rejoin does not count and keeps the memory",
     {first_join(),
      {"rejoin", {Hangs{}}, "error " + kTimeoutError, {"release k1", kJoinC1}, {kReconnecting}, 10s},
      {"rejoin", {Fails{CoreError::make(CoreErrorCode::Network)}}, "error " + kNetworkError, {kJoinC1},
       {kReconnecting}},
      {"rejoin", {kOk, Fails{CoreError::make(CoreErrorCode::Network)}}, "session " + session_json(2),
       {kJoinC1, state_frame("send", "h1", false, false, false), "locate h1"},
       {kReconnecting, "voice.relay " + session_json(2)}}}},
    {"a rejoin whose locator fails keeps the memory and publishes nothing more",
     {first_join(),
      {"rejoin", {kOk, Joined{}},
       R"(error {"code":"bad_request","server":null,"detail":"relay upstream origin x is not https://<host>[:port]"})",
       {"release k1", kJoinC1, state_frame("send", "h1", false, false, false), "locate h1"},
       {kReconnecting}, std::nullopt, true},
      {"wait 30"},
      {"rejoin", {kOk, Joined{}}, "session " + session_json(2),
       {kJoinC1, state_frame("send", "h1", false, false, false), "locate h1"},
       {kReconnecting, "voice.relay " + session_json(2)}}}},
    {"speaking and rtt after a session end start afresh",
     {first_join(),
      {"speaking 1", {}, "ok", {R"(send_now h1 {"op":"voice.speaking","d":{"on":true}})"}},
      {"rtt 100", {}, "ok", {R"(send_now h1 {"op":"voice.rtt","d":{"rtt_ms":100}})"}},
      {"leave", {}, "ok", {"release k1", kLeaveH1}, {kLeft}},
      {"join h1 g1 c1", {kOk}, "session " + session_json(2), {kJoinC1, "locate h1"}, {kConnecting}},
      {"speaking 0"},
      {"speaking 1", {}, "ok", {R"(send_now h1 {"op":"voice.speaking","d":{"on":true}})"}},
      {"rtt 100", {}, "ok", {R"(send_now h1 {"op":"voice.rtt","d":{"rtt_ms":100}})"}},
      {"rtt 108"},
      {"wait 3"},
      {"rtt 120"},
      {"wait 3"},
      {"rtt 120", {}, "ok", {R"(send_now h1 {"op":"voice.rtt","d":{"rtt_ms":120}})"}}}},
    {"speaking is refused while self-muted; a failed send puts the state back",
     {first_join(),
      {"state 1 0 0", {}, "ok", {state_frame("send_now", "h1", true, false, false)}},
      {"speaking 1"},
      {"state 0 0 0", {}, "ok", {state_frame("send_now", "h1", false, false, false)}},
      {"speaking 1", {}, "error " + kNetworkError, {R"(send_now h1 {"op":"voice.speaking","d":{"on":true}})"},
       {}, std::nullopt, false, CoreError::make(CoreErrorCode::Network)},
      // Still unknown after the failure: an off is refused, an on goes out.
      {"speaking 0"},
      {"speaking 1", {}, "ok", {R"(send_now h1 {"op":"voice.speaking","d":{"on":true}})"}}}},
    {"a failed set_state keeps the flags for the next rebound",
     {first_join(),
      {"state 0 1 0", {}, "error " + kNetworkError, {state_frame("send_now", "h1", false, true, false)}, {},
       std::nullopt, false, CoreError::make(CoreErrorCode::Network)},
      {"ready h1 c1", {}, "Rebound", {state_frame("send", "h1", false, true, false)}}}},
    {"a ready without the user in the channel asks the pages to rejoin; the session stays",
     {first_join(),
      {"ready h1 -", {}, "AskedRejoin", {}, {kReconnecting}},
      {"ready h1 c2", {}, "AskedRejoin", {}, {kReconnecting}},
      {"speaking 1", {}, "ok", {R"(send_now h1 {"op":"voice.speaking","d":{"on":true}})"}}}},
    {"another host's ready, or one without a session, does nothing",
     {{"ready h1 c1", {}, "NotInVoice"}, first_join(), {"ready h2 c1", {}, "OtherHost"}}},
};

TEST(VoiceController, Scenarios) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new rig for each scenario, so no session, gate or clock time leaks from one into the next.
    Rig rig;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ": " + s.op);
      // Replaces the whole queue, so replies left over from a failed step cannot shift those of
      // the next one.
      rig.host.replies.assign(s.replies.begin(), s.replies.end());
      rig.media.fails = s.locate_fails;
      // Set on every step, mostly to nullopt, so an injected failure lasts for one step only.
      rig.host.send_now_fails = s.send_now_fails;
      const auto started = rig.clock.now();
      const std::string answer = rig.run(s.op);
      EXPECT_EQ(answer, s.answer);
      // Taken with EXPECT rather than ASSERT: after a mismatch the trace and the events are still
      // emptied, and the following steps are judged on their own.
      EXPECT_EQ(rig.trace.take(), s.calls);
      EXPECT_EQ(std::exchange(rig.sink.got, {}), s.events);
      EXPECT_TRUE(rig.host.replies.empty()) << "the host was asked less than scripted";
      if (s.took) {
        // The cast cuts off fractions of a second, so the check is exact only to the whole second.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(rig.clock.now() - started), *s.took);
      }
    }
  }
}

// Calls `host_leave` directly. It returns nothing, so the log line is the only place where its
// outcome can be seen.
TEST(VoiceController, LeaveToAHostThatNeverBecomesReadyIsLoggedAsTimedOut) {
  struct Row {
    Reply reply;
    std::string message;
    std::string error;
  };
  // The hanging send would need 15 s, so the 2 s deadline comes first and the time-out message is
  // logged. The failing send ends at once and is logged with its error. An empty `error` means
  // that the field is not checked.
  const Row rows[] = {
      {Hangs{}, "voice.leave to the host timed out", ""},
      {Fails{CoreError::make(CoreErrorCode::HostUnknown)}, "voice.leave to the host failed", "HostUnknown"},
  };
  for (const auto& row : rows) {
    // Opened anew for each row, so the count of exactly one message below covers this row alone.
    base::log::ScopedCapture logs;
    Rig rig;
    rig.host.replies = {row.reply};
    rig.drive([](Rig& r) -> asio::awaitable<int> {
      co_await host_leave(r.host, r.clock, "h1");
      co_return 0;
    }(rig));
    const auto got = logs->with_message(row.message);
    // ASSERT, because the lines below read `got[0]`.
    ASSERT_EQ(got.size(), 1u) << row.message;
    EXPECT_EQ(got[0].target, kControllerTarget);
    if (!row.error.empty()) {
      // Looks for the name inside the field, so the rest of the error's text may change.
      EXPECT_NE(got[0].field("error").find(row.error), std::string::npos) << got[0].field("error");
    }
  }
}

}  // namespace
}  // namespace core::voice
