/*
 * Keeps one gateway connection per guild host alive: a reconnect loop runs a session, decides from
 * how it ended whether to stop or to wait and try again, and keeps the back-off counter that
 * sessions change by reference. A session connects, takes the hello's nonce, resumes a kept guild
 * session or identifies with a fresh identity token, applies the ready to the host's state, then
 * serves frames, commands and ticks one at a time. Commands arrive on a single queue that the live
 * session and the back-off wait read in turn. State is changed before the matching event goes out
 * on the bus, so a listener finds it current.
 */
#include "core/guild/conn/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <random>

#include "base/log.hpp"
#include "base/memory.hpp"
#include "core/account/restore.hpp"
#include "core/events/events.hpp"
#include "core/guild/known_hosts.hpp"
#include "core/guild/session.hpp"
#include "core/guild/task.hpp"
#include "core/strings.hpp"
#include "core/host/host.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/store.hpp"
#include "core/wire/account.hpp"
#include "core/wire/client.hpp"
#include "json/secret.hpp"

namespace core::guild {

// Does nothing while a task runs, so callers may ask before each operation. The flag of a refused
// join is cleared only when a new task really starts, which is what gives the host another chance
// after such a refusal.
void ensure_task(const HostPtr& host, const CorePtr& core, asio::any_io_executor ex) {
  if (task_running(*host)) return;
  // Cleared before the start so that the new task's first attempt sees it clear.
  state_clear_join_refused(*host);
  // The task holds the core weakly, so a host that keeps reconnecting cannot keep the core alive.
  // The loop locks it for each attempt and ends once the lock fails. The host entry is held
  // strongly, for as long as the body exists.
  WeakCore weak = core;
  HostPtr h = host;
  TaskBody body = [weak, h](CommandReceiver rx) { return conn::reconnect_loop(weak, h, std::move(rx)); };
  // The task's reader, timers and queue waits share one strand.
  start_task(*host, asio::make_strand(ex), std::move(body));
}

// The bare state change: the rules run under the state's lock with the user id the caller passes.
// Unlike apply_dispatch it runs no after-effects and emits nothing, so the returned effect is the
// caller's to act on.
EventEffect state_apply_event(HostConn& host, const wire::gateway::WireGuildEvent& event,
                              const std::optional<std::string>& user_id) {
  return host.state.modify([&](GuildState& s) { return apply_event_rules(s.guilds, event, user_id); });
}

}  // namespace core::guild

namespace core::guild::conn {

namespace gw = wire::gateway;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = SessionEnd::Kind;

// One set of hooks for the whole process, built on first use. A hook may be unset, so each is
// tested before it is called.
AfterEffects& after_effects() {
  static AfterEffects effects;
  return effects;
}

// The audience named in an identity token request is the host's parsed origin. An origin that does
// not parse ends the session before any connection is opened.
std::expected<std::string, CoreError> audience(std::string_view origin) { return parse_origin(origin); }

namespace {

// One generator per thread, so no lock is needed. Don't keep the reference across a co_await: the
// coroutine may resume on another thread.
std::mt19937& rng() {
  thread_local std::mt19937 r{std::random_device{}()};
  return r;
}

std::int64_t now_unix_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 counts as 0 rather than as a negative time.
  return ms < 0 ? 0 : ms;
}

std::int64_t now_unix_s() { return static_cast<std::int64_t>(profile::now_unix_secs()); }

// Clamps instead of wrapping: a negative duration gives 0, and 5,000,000,000 ms gives
// 4,294,967,295.
std::uint32_t saturating_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(ms);
}

// Empty without a profile store. The session then works from the in-memory state alone and neither
// reads nor writes the credential store.
std::optional<std::string> profile_id(const Core& core) {
  auto store = core.profile_store();
  if (!store) return std::nullopt;
  return store->id();
}

// A nonce the session keeps for its next identify or re-identify.
struct HeldNonce {
  std::string nonce;
  // Counted from local receipt on the steady clock, so a change of the wall clock neither ages nor
  // renews the nonce against ttl_s.
  Clock::time_point received_at;
  std::uint32_t ttl_s = 0;
};

}  // namespace

asio::awaitable<std::expected<void, CoreError>> send_op(net::client::WsStream& ws, const gw::ClientOp& op,
                                                        std::chrono::milliseconds within) {
  using namespace asio::experimental::awaitable_operators;
  // Identify, resume and reidentify carry tokens: every frame takes the
  // wiping road rather than sorting them out.
  auto frame = std::make_shared<base::SecretBytes>(op.encode().bytes());
  // Runs on real time, not on the Timing's clock, so advancing a manual clock does not expire a
  // send.
  asio::steady_timer timer(co_await asio::this_coro::executor, within);
  auto sending = ws.send_secret(std::move(frame));
  auto expiry = timer.async_wait(kTuple);
  // The first of the two to finish cancels the other. Index 0 is the send's own result, index 1
  // means the timer ran out first.
  auto got = co_await (std::move(sending) || std::move(expiry));
  if (got.index() == 1) co_return std::unexpected(CoreError::make(CoreErrorCode::Timeout));
  auto sent = std::move(std::get<0>(got));
  if (!sent) {
    // The stream's own timeout is given the same code as the timer above, so callers see one kind
    // of timeout. Other failures become Network with the stream's text.
    if (sent.error().kind() == net::NetError::Kind::Timeout) co_return std::unexpected(CoreError::make(CoreErrorCode::Timeout));
    co_return std::unexpected(CoreError::make(CoreErrorCode::Network, net::to_string(sent.error())));
  }
  co_return std::expected<void, CoreError>{};
}

// Asks the account host, not the guild host, for a token tied to this audience and nonce. Each
// step hands its error back unchanged, so being logged out and a failed request both reach the
// caller as they are.
asio::awaitable<std::expected<base::SecretString, CoreError>> fetch_identity_token(const CorePtr& core,
                                                                                   const std::string& aud,
                                                                                   const std::string& nonce) {
  auto head = co_await account::me(core);
  if (!head) co_return std::unexpected(std::move(head.error()));
  const host::HostTarget target = std::move(*head);
  const wire::IdTokenReq req{aud, nonce};
  auto body = host::json_body(req);
  auto answer = co_await host::call(target, host::Verb::post, "/acct/v1/identity/token", "identity-token",
                                    std::move(body), host::kJsonLimit);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto resp = host::decode_answer<wire::IdTokenResp>(*answer);
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  co_return std::move(resp->token);
}

asio::awaitable<CoreError> handle_too_old(const CorePtr& core, const std::string& origin, std::uint32_t& attempt,
                                          const net::ApiError& e) {
  // An update will not come sooner for trying again: wait the longest.
  if (attempt < kBackoffCeilingAttempt) attempt = kBackoffCeilingAttempt;
  // A failed account lookup counts as "not our own host": the refusal is logged, but no app-wide
  // UpdateRequired goes out. The lookup's error is dropped, since the caller needs the gateway's.
  auto head = co_await account::me(core);
  const bool own = head && same_origin(head->origin, origin);
  if (own) {
    base::log::info(kConnTarget, "guild host: this app is too old (update required)", {{"host", origin}});
    events::emit(core->bus, events::UpdateRequired{origin});
  } else {
    base::log::info(kConnTarget, "joined host: this app is too old for it (no app-wide banner)", {{"host", origin}});
  }
  co_return from_gateway_error(e);
}

void apply_dispatch(const asio::any_io_executor& ex, const CorePtr& core, HostConn& host, gw::WireGuildEvent event) {
  // The pages' form first: the state then takes the event's parts over.
  auto doc = events::guild_event_doc(event.name(), event.payload);
  // The user's id as the state holds it, read under the same lock.
  const EventEffect effect =
      host.state.modify([&](GuildState& s) { return apply_event_rules(s.guilds, std::move(event), s.user_id); });
  // From here on the state's lock is released, so the hooks and the bus listeners may read the
  // state themselves.
  const auto& effects = after_effects();
  if (effect.save_index && effects.index_save) effects.index_save(ex, core, host.origin);
  // The pages get the event only once the state holds it.
  events::emit(core->bus, events::GuildEvent{host.origin, std::move(doc)});
  if (effect.refresh_guild && effects.refresh_joined_guild) {
    effects.refresh_joined_guild(ex, core, host.origin, *effect.refresh_guild);
  }
}

// ---------------------------------------------------------------------------
// The waits.

// The waits take nothing, so what came for a wait that lost the race is
// served on the next round.
asio::awaitable<Input> next_input(FrameReader& frames, CommandReceiver& commands, sync::Clock& clock,
                                  sync::Clock::time_point& next_tick, std::chrono::milliseconds period) {
  using namespace asio::experimental::awaitable_operators;
  // Ticks stay on a fixed grid, and missed ones are merged. With a 30 s period and a tick due at
  // 100, asking at 105 sets the next to 130. Asking at 170 would give 130, already past, so it
  // becomes 200: one tick, not a burst of three.
  auto tick_due = [&] {
    const auto now = clock.now();
    if (now < next_tick) return false;
    next_tick += period;
    if (next_tick <= now) next_tick = now + period;
    return true;
  };
  for (;;) {
    // What is ready now is served starting at a random source, so none starves.
    enum Source : unsigned { Frames, Commands, Ticks, kSources };
    // With first = 2 the order is ticks, frames, commands; with first = 0 it is frames, commands,
    // ticks.
    const auto first = static_cast<unsigned>(rng()() % kSources);
    for (unsigned k = 0; k < kSources; ++k) {
      switch (static_cast<Source>((first + k) % kSources)) {
        case Frames:
          if (auto r = frames.try_next()) co_return Input(std::move(*r));
          break;
        case Commands:
          if (auto c = commands.try_recv()) co_return Input(std::optional<HostCommand>(std::move(*c)));
          // Tested after try_recv, so commands still queued are served before the end is reported.
          // The empty optional stands for that end, and live() treats it like a Stop.
          if (commands.ended()) co_return Input(std::optional<HostCommand>());
          break;
        default:  // Ticks
          if (tick_due()) co_return Input(Tick{});
          break;
      }
    }
    // Waking only means that something may be ready. The loop then polls again, so the result of
    // the wait itself is not needed.
    co_await (frames.ready() || commands.ready() || clock.sleep_until(next_tick));
  }
}

// The back-off's counterpart of next_input: one command, the end of the queue as an empty
// optional, or TimerDone once `until` is reached. The caller passes the same `until` again after
// each command, so handling commands does not lengthen the wait.
asio::awaitable<WaitInput> wait_command_or_timer(CommandReceiver& commands, sync::Clock& clock,
                                                 sync::Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Once the deadline has passed, half the calls on average report it before looking at the
    // queue. Without this a steady stream of commands could put off the reconnect for as long as
    // it lasted.
    const bool timer_first = rng()() % 2 == 0;
    if (timer_first && clock.now() >= until) co_return WaitInput(TimerDone{});
    if (auto c = commands.try_recv()) co_return WaitInput(std::optional<HostCommand>(std::move(*c)));
    if (commands.ended()) co_return WaitInput(std::optional<HostCommand>());
    if (clock.now() >= until) co_return WaitInput(TimerDone{});
    co_await (commands.ready() || clock.sleep_until(until));
  }
}

// ---------------------------------------------------------------------------
// The session.

namespace {

constexpr std::string_view kHttps = "https://";
// A reauth reuses the nonce it holds only while the nonce outlives the
// reidentify's round trip by this much; otherwise it asks for a new one.
constexpr auto kNonceMargin = 15s;

// One connection attempt from connect to end, used for a single run(). Nonce, waiters and flags
// start fresh with each object; the command queue and the attempt counter belong to the reconnect
// loop and are held by reference, so they must outlive it.
class Session {
 public:
  Session(CorePtr core, HostPtr host, CommandReceiver& commands, std::uint32_t& attempt, const Timing& timing)
      : core_(std::move(core)), host_(std::move(host)), commands_(commands), attempt_(attempt), timing_(timing) {}

  ~Session() {
    // Covers every way out of run(), early returns included. The reader is still null when
    // connecting failed.
    if (frames_) frames_->stop();
  }

  asio::awaitable<SessionEnd> run() {
    ex_ = co_await asio::this_coro::executor;
    const std::string& origin = host_->origin;
    if (!origin.starts_with(kHttps)) co_return SessionEnd::failed(CoreError::bad_request("origin"));
    const std::string url = "wss://" + origin.substr(kHttps.size()) + "/guild/v1/gateway";
    auto aud = audience(origin);
    if (!aud) co_return SessionEnd::failed(std::move(aud.error()));
    aud_ = std::move(*aud);
    if (host_->pin) {
      // Only when the table lacks it: a pin a first join has on trial stays
      // that join's to keep or to withdraw.
      auto name = origin_https_host(origin);
      if (name && core_->pins.get(*name) != host_->pin) core_->pins.insert(*name, *host_->pin);
    }
    auto opened = co_await net::client::connect_wss(core_->client, url, "guild-gateway", kMessageLimit);
    if (!opened) co_return SessionEnd::failed(CoreError::from_net(opened.error()));
    ws_ = std::make_shared<net::client::WsStream>(std::move(*opened));
    frames_ = co_await FrameReader::start(ws_);

    // Hello.
    auto hello = co_await read_op_within(*frames_, timing_.hello);
    // The hello must be the first frame, as its nonce is what identify needs. A late, missing or
    // different frame ends the attempt as an ordinary failure, which is retried.
    if (!hello) co_return SessionEnd::failed(std::move(hello.error()));
    const auto* h = std::get_if<gw::Hello>(&hello->payload);
    if (!h) co_return SessionEnd::failed(CoreError::internal("no hello"));
    held_ = HeldNonce{h->nonce, Clock::now(), h->ttl_s};
    // Read once, before identify takes the invite. usable_session needs it to skip the resume, and
    // take_ready needs it later to know that this connection was a join.
    invite_pending_ = has_pending_invite(*host_);
    profile_id_ = profile_id(*core_);

    auto resumed = co_await try_resume();
    if (resumed.end) co_return std::move(*resumed.end);
    // Neither a ready nor an end means there was nothing to resume or the host refused it. The
    // hello's nonce is still unspent then, so identify can use it on this websocket.
    if (!resumed.ready) {
      auto identified = co_await identify();
      if (!identified) co_return std::move(identified.error());
      resumed.ready = std::move(*identified);
    }
    co_await take_ready(std::move(*resumed.ready));
    co_return co_await live();
  }

 private:
  static constexpr std::uint64_t kMessageLimit = 8 * 1024 * 1024;

  // At most one of the two is set. Both empty tells run() to go on to identify.
  struct Resumed {
    std::optional<gw::Ready> ready;
    std::optional<SessionEnd> end;
  };

  // Why a resume or an identify got no ready.
  struct NotReady {
    CoreError error;
    bool refused = false;  // the host answered with an error, other than "client too old"
  };

  // The answer to a resume or an identify; a client too old is handled here.
  asio::awaitable<std::expected<gw::Ready, NotReady>> answer_ready() {
    // The very next frame has to be the answer: anything but a ready or an error is taken as a
    // protocol failure.
    auto answer = co_await read_op_within(*frames_, timing_.answer);
    if (!answer) co_return std::unexpected(NotReady{std::move(answer.error())});
    if (auto* ready = std::get_if<gw::Ready>(&answer->payload)) co_return std::move(*ready);
    if (const auto* e = std::get_if<net::ApiError>(&answer->payload)) {
      // Only this case sets `refused`, which lets try_resume forget the session and identify
      // instead. For a client too old it stays false: the kept session is not at fault, and
      // identifying with the same client version would not help.
      if (e->error != net::ApiErrorCode::ClientTooOld) co_return std::unexpected(NotReady{from_gateway_error(*e), true});
      CoreError too_old = co_await handle_too_old(core_, host_->origin, attempt_, *e);
      co_return std::unexpected(NotReady{std::move(too_old)});
    }
    co_return std::unexpected(NotReady{CoreError::internal("unexpected frame")});
  }

  // Decides whether the reconnect loop tries again. Once identify has taken an invite, each of its
  // failures, a timed-out send or token request included, becomes JoinRefused and ends the task.
  // Without an invite the same failure leads to a back-off.
  SessionEnd end_as_phase(CoreError e) const {
    return joining_ ? SessionEnd::join_refused(std::move(e)) : SessionEnd::failed(std::move(e));
  }

  // A session kept in the state or the credential store, unless it expires
  // within 5 s or an invite must be presented.
  std::optional<base::SecretString> usable_session() {
    const std::int64_t now = now_unix_s();
    std::optional<base::SecretString> found = host_->state.read([&](const GuildState& s) {
      std::optional<base::SecretString> out;
      // Strictly more than the margin: with 5 s and now = 1000, an expiry of 1005 is passed over
      // and 1006 is used. The token is copied out so that it outlives the read lock.
      if (s.guild_session && s.session_expires_at > now + kSessionMarginS) out.emplace(s.guild_session->view());
      return out;
    });
    if (!found && profile_id_) {
      if (auto stored = load_session(*core_->keystore, *profile_id_, host_->origin); stored && usable_at(*stored, now)) {
        found.emplace(stored->guild_session.view());
      }
    }
    // A resume carries no invite, so with one pending the session must go through identify even if
    // a good guild session is at hand.
    if (invite_pending_) found.reset();
    return found;
  }

  asio::awaitable<Resumed> try_resume() {
    auto session = usable_session();
    if (!session) co_return Resumed{};
    const gw::ClientOp op = gw::ClientOp::resume(std::move(*session), gw::make_client_info(core_->config.version));
    if (auto sent = co_await send_op(*ws_, op, timing_.send); !sent) {
      co_return Resumed{std::nullopt, SessionEnd::failed(std::move(sent.error()))};
    }
    auto ready = co_await answer_ready();
    if (ready) co_return Resumed{std::move(*ready), std::nullopt};
    // A timeout or a lost connection says nothing about the guild session, so it is kept for the
    // next attempt. Only an outright refusal reaches the removal below.
    if (!ready.error().refused) co_return Resumed{std::nullopt, SessionEnd::failed(std::move(ready.error().error))};
    // Not accepted: forget it and identify on the same websocket.
    state_forget_guild_session(*host_);
    // Removed from the store as well as the state, or usable_session would load it again on the
    // next attempt and be refused again.
    if (profile_id_) delete_session(*core_->keystore, *profile_id_, host_->origin);
    co_return Resumed{};
  }

  asio::awaitable<std::expected<gw::Ready, SessionEnd>> identify() {
    invite_ = take_pending_invite(*host_);
    // Set before the first step that can fail, because end_as_phase reads it for each error below.
    joining_ = invite_.has_value();
    if (!held_) co_return std::unexpected(end_as_phase(CoreError::internal("no nonce")));
    // The nonce is given up before the token is requested, so a later Reauth cannot spend it
    // twice. From here held_ stays empty until the host grants a new one.
    const std::string nonce = std::move(held_->nonce);
    held_.reset();
    auto token = co_await fetch_identity_token(core_, aud_, nonce);
    if (!token) co_return std::unexpected(end_as_phase(std::move(token.error())));
    const gw::ClientOp op =
        gw::ClientOp::identify(std::move(*token), invite_, gw::make_client_info(core_->config.version));
    if (auto sent = co_await send_op(*ws_, op, timing_.send); !sent) {
      co_return std::unexpected(end_as_phase(std::move(sent.error())));
    }
    auto ready = co_await answer_ready();
    if (!ready) co_return std::unexpected(end_as_phase(std::move(ready.error().error)));
    co_return std::move(*ready);
  }

  asio::awaitable<void> take_ready(gw::Ready ready) {
    // What the store and the event need is copied first, because the ready is moved into the state
    // below.
    std::vector<wire::GuildFull> guilds = ready.guilds;
    const std::string user_id = ready.user_id;
    const std::int64_t expires = ready.session_expires_at;
    std::optional<base::SecretString> session;
    if (profile_id_) session.emplace(ready.guild_session.view());
    // The state comes first: the index hook, the GuildReady event and the Ready connection state
    // all follow it, so whoever reacts to them finds the new guilds in place.
    state_apply_ready(*host_, std::move(ready));
    if (const auto& save = after_effects().index_save) save(ex_, core_, host_->origin);
    if (profile_id_) remember_session(std::move(*session), expires, user_id);
    events::emit(core_->bus, events::GuildReady{host_->origin, user_id, std::move(guilds)});
    emit_host_connection(*core_, *host_, view::HostConnState::Ready, std::nullopt);
    // This is the loop's own counter, so a connection that drops after a ready starts its back-off
    // from the beginning again.
    attempt_ = 0;
    // After an invite, remembering the host is the invite operation's.
    if (!invite_pending_) co_await save_known_hosts(*core_, host_->origin, host_->pin);
    base::log::info(kConnTarget, "guild host ready", {{"host", host_->origin}});
    // The ready's text and its decoded form are gone by now: megabytes for
    // large guilds, which the allocator would keep resident.
    base::give_back_free_memory();
  }

  // Identity token for the nonce, then reidentify; a refused token is logged
  // and, when `keep` is set, kept as the state's error. Only a failed send
  // ends the session.
  asio::awaitable<std::optional<SessionEnd>> reidentify(const std::string& nonce, bool keep) {
    // The live loop waits here, so no other frame or command is served until the token request
    // ends. A refused token returns nullopt and the connection goes on with its present guild
    // session. On success the host's Reidentified arrives later as an ordinary frame and leads to
    // renew().
    auto token = co_await fetch_identity_token(core_, aud_, nonce);
    if (!token) {
      base::log::info(kConnTarget, "reidentify token refused",
                      {{"host", host_->origin}, {"error", to_string(token.error())}});
      if (keep) state_set_error(*host_, std::move(token.error()));
      co_return std::nullopt;
    }
    co_return co_await send(gw::ClientOp::reidentify(std::move(*token)));
  }

  asio::awaitable<std::optional<SessionEnd>> send(const gw::ClientOp& op) {
    auto sent = co_await send_op(*ws_, op, timing_.send);
    if (!sent) co_return SessionEnd::failed(std::move(sent.error()));
    co_return std::nullopt;
  }

  void renew(std::int64_t expires) {
    // Only the expiry changes; the guild session's text stays the same. The stored copy is
    // rewritten too, since a later start judges by the expiry saved there.
    state_set_session_expiry(*host_, expires);
    if (profile_id_) {
      // User id and session are read under one lock so that they belong together. If either is
      // missing, nothing is stored.
      auto held = host_->state.read([](const GuildState& s) {
        std::optional<std::pair<std::string, base::SecretString>> out;
        if (s.user_id && s.guild_session) out.emplace(*s.user_id, base::SecretString(s.guild_session->view()));
        return out;
      });
      if (held) remember_session(std::move(held->second), expires, held->first);
    }
    base::log::info(kConnTarget, "guild session renewed", {{"host", host_->origin}});
  }

  // The session kept in the credential store for the next resume.
  void remember_session(base::SecretString session, std::int64_t expires, const std::string& user_id) {
    // The caller must have checked profile_id_, which is dereferenced below without a test.
    const StoredHostSession stored{.origin = host_->origin,
                                   .pin = host_->pin,
                                   .guild_session = std::move(session),
                                   .expires_at = expires,
                                   .user_id = user_id};
    store_session(*core_->keystore, *profile_id_, stored);
  }

  asio::awaitable<std::optional<SessionEnd>> on_frame(gw::ServerOp op) {
    // Any frame counts as a sign of life, not just a heartbeat's ack, so a busy host is not taken
    // for a silent one.
    last_frame_at_ = timing_.clock->now();
    // The answers to a request go whole to the oldest waiter still there.
    if (std::holds_alternative<wire::VoiceJoined>(op.payload) || std::holds_alternative<net::ApiError>(op.payload)) {
      answer_waiter(std::move(op));
      co_return std::nullopt;
    }
    co_return co_await std::visit([this](auto& frame) { return on(frame); }, op.payload);
  }

  asio::awaitable<std::optional<SessionEnd>> on(gw::Dispatch& d) {
    apply_dispatch(ex_, core_, *host_, std::move(d.event));
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<SessionEnd>> on(gw::NonceGrant& grant) {
    // A grant either answers our nonce_request and is spent at once, or comes unasked and is held
    // for the next Reauth, replacing an older one. Clearing the flag first makes the next grant
    // count as unasked.
    if (nonce_wanted_) {
      nonce_wanted_ = false;
      co_return co_await reidentify(grant.nonce, true);
    }
    held_ = HeldNonce{std::move(grant.nonce), Clock::now(), grant.ttl_s};
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<SessionEnd>> on(const gw::Reidentified& r) {
    renew(r.session_expires_at);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<SessionEnd>> on(const gw::ReauthRequired&) {
    // A nonce request is already on its way and its grant will lead to the reidentify, so a
    // repeated demand sends nothing more.
    if (nonce_wanted_) co_return std::nullopt;
    nonce_wanted_ = true;
    co_return co_await send(gw::ClientOp::nonce_request());
  }

  asio::awaitable<std::optional<SessionEnd>> on(const gw::HeartbeatAck&) {
    // Each timestamp is used once: an ack without a heartbeat on record leaves the last round-trip
    // time as it was.
    if (heartbeat_sent_at_) {
      state_set_rtt(*host_, saturating_ms(Clock::now() - *heartbeat_sent_at_));
      heartbeat_sent_at_.reset();
    }
    co_return std::nullopt;
  }

  // A hello or a ready once live, and the answers on_frame hands to a waiter.
  template <class Frame>
  asio::awaitable<std::optional<SessionEnd>> on(const Frame&) {
    co_return std::nullopt;
  }

  void answer_waiter(gw::ServerOp op) {
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      // The frame is moved only when a live receiver takes it, so passing over abandoned ones
      // leaves it whole. With no waiter left it is dropped.
      if (w.receiver_gone()) continue;
      w.send(std::move(op));
      return;
    }
  }

  asio::awaitable<std::optional<SessionEnd>> on_command(HostCommand command) {
    auto& c = command.cmd;
    if (auto* send_cmd = std::get_if<HostCommand::Send>(&c)) co_return co_await send(send_cmd->op);
    if (auto* req = std::get_if<HostCommand::Request>(&c)) {
      // Answers are matched by order alone, so the slot joins the line in the same step that sends
      // its frame.
      waiters_.push_back(std::move(req->reply));
      co_return co_await send(req->op);
    }
    if (std::holds_alternative<HostCommand::Reauth>(c)) {
      auto held = std::exchange(held_, std::nullopt);
      // With ttl_s = 60, a nonce held for 40 s is used (40 + 15 < 60), while at 45 s the sum is 60
      // and a new one is requested. The exchange above has emptied held_ either way, so an old
      // nonce is not looked at again.
      if (held && (Clock::now() - held->received_at) + kNonceMargin < std::chrono::seconds(held->ttl_s)) {
        co_return co_await reidentify(held->nonce, false);
      }
      nonce_wanted_ = true;
      co_return co_await send(gw::ClientOp::nonce_request());
    }
    if (std::holds_alternative<HostCommand::Stop>(c)) co_return co_await stop();
    co_return std::nullopt;  // RetryNow: nothing while connected
  }

  asio::awaitable<SessionEnd> stop() {
    using namespace asio::experimental::awaitable_operators;
    // A close without code or reason; its outcome does not matter.
    asio::steady_timer timer(co_await asio::this_coro::executor, timing_.send);
    // The close races the send timeout, so a host that no longer answers cannot hold up the end of
    // the task.
    auto closing = ws_->close(0);
    auto expiry = timer.async_wait(kTuple);
    co_await (std::move(closing) || std::move(expiry));
    co_return SessionEnd::stopped();
  }

  asio::awaitable<SessionEnd> live() {
    auto& clock = *timing_.clock;
    last_frame_at_ = clock.now();
    sync::Clock::time_point next_tick = clock.now() + timing_.tick;  // the first tick is consumed at ready
    // Each input is handled to its end before the next is taken, so the handlers share the
    // session's fields without a lock. A handler that returns a value ends the session with it.
    for (;;) {
      Input in = co_await next_input(*frames_, commands_, clock, next_tick, timing_.tick);
      std::optional<SessionEnd> end;
      if (auto* frame = std::get_if<ReadResult>(&in)) {
        // A reader failure, such as a closed connection, ends the session as Failed, so the loop
        // reconnects.
        if (!*frame) co_return SessionEnd::failed(std::move(frame->error()));
        end = co_await on_frame(std::move(**frame));
      } else if (auto* command = std::get_if<std::optional<HostCommand>>(&in)) {
        if (!*command) co_return co_await stop();
        end = co_await on_command(std::move(**command));
      } else {
        // Silence is checked only at ticks. With a tick of 20 s, a limit of 50 s and no frame
        // since the start, the ticks at 20 and 40 send heartbeats and the one at 60 ends the
        // session.
        if (clock.now() - last_frame_at_ > timing_.silence) {
          base::log::info(kConnTarget, "guild host silent: connection dropped", {{"host", host_->origin}});
          co_return SessionEnd::failed(CoreError::make(CoreErrorCode::Timeout, "the host stopped answering"));
        }
        end = co_await send(gw::ClientOp::heartbeat());
        // Noted only after the send succeeded, so the time spent sending is not part of the round
        // trip.
        if (!end) heartbeat_sent_at_ = Clock::now();
      }
      if (end) co_return std::move(*end);
    }
  }

  CorePtr core_;
  HostPtr host_;
  asio::any_io_executor ex_;  // the task's own, for the work it starts
  CommandReceiver& commands_;
  std::uint32_t& attempt_;
  const Timing& timing_;

  std::string aud_;
  std::shared_ptr<net::client::WsStream> ws_;
  std::shared_ptr<FrameReader> frames_;
  std::optional<HeldNonce> held_;
  std::optional<std::string> profile_id_;
  bool invite_pending_ = false;
  std::optional<std::string> invite_;
  bool joining_ = false;

  // Reply slots in the order their requests were sent. They belong to the session, so those still
  // unanswered are destroyed with it and do not wait for the next connection.
  std::deque<sync::OneshotSender<gw::ServerOp>> waiters_;
  bool nonce_wanted_ = false;
  std::optional<Clock::time_point> heartbeat_sent_at_;  // a round trip is real time, whatever the ticks run on
  sync::Clock::time_point last_frame_at_;  // on the timing's clock
};

}  // namespace

asio::awaitable<SessionEnd> run_session(CorePtr core, HostPtr host, CommandReceiver& commands, std::uint32_t& attempt,
                                        const Timing& timing) {
  // The Session lives in this coroutine's frame, so its destructor stops the frame reader when the
  // attempt is over.
  Session s(std::move(core), std::move(host), commands, attempt, timing);
  co_return co_await s.run();
}

// ---------------------------------------------------------------------------
// The reconnect loop.

asio::awaitable<void> reconnect_loop(WeakCore weak, HostPtr host, CommandReceiver commands, Timing timing) {
  // Kept across attempts and passed to each session by reference: a ready sets it back to 0, and a
  // client too old raises it to the ceiling.
  std::uint32_t attempt = 0;
  bool first = true;
  for (;;) {
    std::chrono::milliseconds delay{0};
    {
      // Locked anew each round and held through the whole session. A core that is gone ends the
      // task with no Closed event, as there is no bus left to send it on.
      CorePtr core = weak.lock();
      if (!core) co_return;
      emit_host_connection(*core, *host, first ? view::HostConnState::Connecting : view::HostConnState::Reconnecting,
                           std::nullopt);
      first = false;
      SessionEnd end = co_await run_session(core, host, commands, attempt, timing);
      if (end.kind == Kind::Stopped) {
        emit_host_connection(*core, *host, view::HostConnState::Closed, std::nullopt);
        co_return;
      }
      if (end.kind == Kind::JoinRefused) {
        base::log::info(kConnTarget, "guild host join refused: not retried",
                        {{"host", host->origin}, {"error", to_string(*end.error)}});
        // Marked before the Failed event, so that whoever reacts to it already sees join_refused.
        // The flag stays until ensure_task starts a new task.
        state_mark_join_refused(*host);
        emit_host_connection(*core, *host, view::HostConnState::Failed, end.error);
        co_return;
      }
      delay = backoff_delay(attempt);
      // A wall-clock time for display: at 1,000,000 ms with a delay of 4,000 ms it is 1,004,000.
      // The wait itself runs on the Timing's clock, so a wall-clock change does not affect it.
      const std::int64_t retry_at = now_unix_ms() + delay.count();
      emit_host_connection_at(*core, *host, view::HostConnState::Failed, retry_at, end.error);
      base::log::info(kConnTarget, "guild host reconnect scheduled",
                      {{"host", host->origin}, {"delay_ms", static_cast<std::int64_t>(delay.count())}});
    }  // the core is not held while waiting
    // The scale changes only the real wait: 2,000 ms at a scale of 0.5 waits 1 s, while the event
    // and the log carry the unscaled delay.
    const auto wait = std::chrono::duration_cast<Clock::duration>(delay * timing.backoff_scale);
    // Fixed before the inner loop, so commands answered or dropped during the wait do not push the
    // retry back.
    const sync::Clock::time_point until = timing.clock->now() + wait;
    for (;;) {
      WaitInput in = co_await wait_command_or_timer(commands, *timing.clock, until);
      if (std::holds_alternative<TimerDone>(in)) break;
      auto& command = std::get<std::optional<HostCommand>>(in);
      // The end of the queue counts as a Stop here too. Closed is announced only if the core still
      // exists.
      if (!command || std::holds_alternative<HostCommand::Stop>(command->cmd)) {
        if (CorePtr core = weak.lock()) emit_host_connection(*core, *host, view::HostConnState::Closed, std::nullopt);
        co_return;
      }
      if (std::holds_alternative<HostCommand::RetryNow>(command->cmd)) {
        base::log::info(kConnTarget, "guild host retry now", {{"host", host->origin}});
        // Leaves only the wait. The attempt counter is kept, so if this try fails as well the
        // back-off goes on from where it stood.
        break;
      }
      // Answered at once, because a request has someone waiting on its reply slot and no session
      // is there to send it. It gets the same kind of error frame a host would send, so the waiter
      // needs no separate case.
      if (auto* req = std::get_if<HostCommand::Request>(&command->cmd)) {
        net::ApiError unavailable;
        unavailable.error = net::ApiErrorCode::Unavailable;
        req->reply.send(gw::ServerOp{gw::ServerOpPayload(std::in_place_type<net::ApiError>, std::move(unavailable))});
      }
      // Send and Reauth are dropped between sessions.
    }
  }
}

}  // namespace core::guild::conn
