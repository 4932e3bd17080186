#include "core/account/stream.hpp"

#include "base/log.hpp"
#include "core/account/end.hpp"
#include "core/account/profile.hpp"
#include "core/account/session.hpp"
#include "core/events/events.hpp"
#include "core/strings.hpp"
#include "core/wire/stream.hpp"
#include "json/tree.hpp"
#include "net/ws.hpp"
#include "proto/links.hpp"
#include "proto/name.hpp"
#include "proto/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <variant>

namespace core::account::stream {

namespace {

using boost::system::error_code;
namespace ws = net::client;
namespace frames = wire::stream;

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// The origin as the host table writes it (lower-case host, no port 443), or
// the text unchanged when it is not an https origin of an instance name.
std::string normal_origin(std::string_view origin) {
  auto url = proto::url::parse(origin);
  if (!url || url->scheme() != "https" || !url->host_record()) return std::string(origin);
  const std::string host(url->hostname());
  if (!proto::name::parse_instance_name(host)) return std::string(origin);
  return proto::links::origin_for(host, url->effective_port().value_or(proto::links::kDefaultPort));
}

// What the connection's loop waits for: a websocket read (a message, or how
// the connection ended) or a heartbeat tick.
struct Read {
  std::optional<ws::WsMessage> message;      // none: the connection ended
  std::optional<ws::WsCloseReason> close;  // the peer's close frame, when it sent one
};
// When the tick was due: the silence is judged at that instant, not at the
// later moment the loop got to it, so timer lateness never moves the drop.
struct Tick {
  sync::Clock::time_point due;
};
using Event = std::variant<Read, Tick>;
using Channel = asio::experimental::concurrent_channel<void(error_code, Event)>;

// The reader and the ticker feed one channel, so the loop never races two
// waits and never drops what one of them already took.
struct Feed {
  explicit Feed(const asio::any_io_executor& ex) : channel(ex, 1), ticker_done(ex, 1) {}
  Channel channel;
  std::atomic<bool> stopping{false};
  asio::cancellation_signal ticker_stop;
  asio::experimental::concurrent_channel<void(error_code)> ticker_done;

  void stop() {
    stopping = true;
    // close() fails waiting receives only; a reader or ticker blocked on a
    // full channel would wait for ever (and hold the runtime open).
    channel.cancel();
    channel.close();
    ticker_stop.emit(asio::cancellation_type::terminal);
  }
};

// Reads until the connection ends. The stream object belongs to the
// connection; once `stopping` is set it is never touched again (a read in
// flight holds the connection's state itself).
asio::awaitable<void> read_loop(std::shared_ptr<Feed> feed, ws::WsStream* stream) {
  for (;;) {
    if (feed->stopping) co_return;
    auto got = co_await stream->read();
    if (feed->stopping) co_return;
    Read r;
    const bool ended = !got.has_value();
    if (got) {
      r.message = std::move(*got);
    } else {
      r.close = stream->close_reason();
    }
    Event ev(std::move(r));
    auto [ec] = co_await feed->channel.async_send(error_code{}, std::move(ev), asio::as_tuple(asio::use_awaitable));
    if (ec || ended) co_return;
  }
}

// A tick every period from `start`; a tick due while the loop was busy is
// delivered when it waits again, and the ones missed meanwhile are skipped.
asio::awaitable<void> ticks(Feed& feed, sync::Clock& clock, sync::Clock::time_point start);

asio::awaitable<void> tick_loop(std::shared_ptr<Feed> feed, std::shared_ptr<sync::Clock> clock,
                                sync::Clock::time_point start) {
  co_await ticks(*feed, *clock, start);
  feed->ticker_done.try_send(error_code{});
}

asio::awaitable<void> ticks(Feed& feed, sync::Clock& clock, sync::Clock::time_point start) {
  auto next = start + kPeriod;
  for (;;) {
    // A stop may come while no wait is pending; it is seen here.
    if (feed.stopping) co_return;
    if (!co_await clock.sleep_until(next)) co_return;
    if (feed.stopping) co_return;
    Event ev(Tick{next});
    auto [ec] = co_await feed.channel.async_send(error_code{}, std::move(ev), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    next += kPeriod;
    if (const auto now = clock.now(); next <= now) next = now + kPeriod;
  }
}

// Stops the reader and the ticker when the connection's loop ends, however it ends.
struct FeedStop {
  std::shared_ptr<Feed> feed;
  ~FeedStop() { feed->stop(); }
};

struct Connection {
  ws::WsStream& socket;
  const WeakCore& core;
  const base::SecretString& token;
  std::chrono::seconds& backoff;
  const Env& env;
  const std::shared_ptr<sync::Clock>& clock;
};

asio::awaitable<void> refresh_profile(const Env& env, CorePtr core) {
  auto target = env.session(*core);
  if (!target) co_return;
  auto profile = co_await host::get_json<wire::Profile>(*target, "/acct/v1/profile", "account profile");
  if (!profile) co_return;
  auto publish = env.publish_profile(std::move(core), std::move(*profile));
  co_await std::move(publish);
}

// A close frame without a code, waited for at most kCloseWait.
asio::awaitable<void> close_quietly(ws::WsStream& socket) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kCloseWait);
  auto closing = socket.close(0);
  auto waiting = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(closing) || std::move(waiting);
  co_await std::move(race);
}

asio::awaitable<Outcome> connection_loop(Connection& c, Feed& feed, sync::Clock::time_point start);

asio::awaitable<Outcome> run_connection(Connection c) {
  {
    frames::Auth auth;
    auth.token = c.token.clone();
    if (auto core = c.core.lock()) auth.client = wire::ClientInfo{core->config.version};
    const frames::StreamClientFrame frame(std::move(auth));
    auto text = std::make_shared<base::SecretBytes>(frame.encode().bytes());
    auto sent = co_await c.socket.send_secret(std::move(text));
    if (!sent) co_return Outcome::Lost;
  }
  auto ex = co_await asio::this_coro::executor;
  auto feed = std::make_shared<Feed>(ex);
  const FeedStop stop{feed};
  const auto start = c.clock->now();
  asio::co_spawn(ex, read_loop(feed, &c.socket), asio::detached);
  asio::co_spawn(ex, tick_loop(feed, c.clock, start),
                 asio::bind_cancellation_slot(feed->ticker_stop.slot(), asio::detached));
  const auto outcome = co_await connection_loop(c, *feed, start);
  // The heartbeat timer is gone before the connection is: nothing of it
  // outlives the connection.
  feed->stop();
  co_await feed->ticker_done.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return outcome;
}

asio::awaitable<Outcome> connection_loop(Connection& c, Feed& feed, sync::Clock::time_point start) {
  const std::string heartbeat(frames::StreamClientFrame(frames::Heartbeat{}).encode().view());
  auto last = start;
  for (;;) {
    auto [ec, ev] = co_await feed.channel.async_receive(asio::as_tuple(asio::use_awaitable));
    const bool stopped = co_await cancelled();
    if (ec || stopped) co_return Outcome::Lost;
    if (const auto* tick = std::get_if<Tick>(&ev)) {
      if (c.core.expired()) {
        co_await close_quietly(c.socket);
        co_return Outcome::Lost;
      }
      if (tick->due - last > kSilence) co_return Outcome::Lost;
      auto sent = co_await c.socket.send(heartbeat);
      if (!sent) co_return Outcome::Lost;
      continue;
    }
    last = c.clock->now();
    auto& read = std::get<Read>(ev);
    if (!read.message) {
      if (!read.close) co_return Outcome::Lost;
      if (read.close->code == 4001) co_return Outcome::Ended;
      if (read.close->code == 4026) co_return Outcome::TooOld;
      co_return Outcome::Lost;
    }
    if (!read.message->text) continue;  // binary messages mean nothing here
    auto frame = frames::StreamServerFrame::decode(read.message->data);
    if (!frame) {
      const std::string op = json::to_json(frame_op(read.message->data));
      base::log::debug(kTarget, "account stream frame skipped (unknown to this build)", {{"op", op}});
      continue;
    }
    if (std::holds_alternative<frames::Ready>(*frame)) {
      c.backoff = kFirstBackoff;
    } else if (const auto* revoked = std::get_if<frames::Revoked>(&*frame)) {
      co_return revoked->reason == frames::RevokeReason::DeviceReplaced ? Outcome::Replaced : Outcome::Ended;
    } else if (std::holds_alternative<frames::ClientTooOld>(*frame)) {
      co_return Outcome::TooOld;
    } else if (std::holds_alternative<frames::ProfileUpdated>(*frame)) {
      auto core = c.core.lock();
      if (!core) co_return Outcome::Lost;
      co_await refresh_profile(c.env, std::move(core));
      if (co_await cancelled()) co_return Outcome::Lost;
    }
  }
}

}  // namespace

std::optional<std::string> stream_url(std::string_view origin) {
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme)) return std::nullopt;
  return "wss://" + std::string(origin.substr(scheme.size())) + "/acct/v1/stream";
}

std::chrono::seconds next_backoff(std::chrono::seconds current) {
  return current * 2 > kMaxBackoff ? kMaxBackoff : current * 2;
}

std::string frame_op(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value || !value->is_object()) return {};
  const auto* op = value->find("op");
  if (!op || !op->is_string()) return {};
  return truncate_chars(op->as_string(), 64);
}

SessionProbe probe_verdict(const std::expected<wire::MeResp, CoreError>& answer) {
  if (answer) return SessionProbe::Keep;
  if (answer.error().server == net::ApiErrorCode::SessionInvalid) return SessionProbe::Ended;
  if (answer.error().server == net::ApiErrorCode::DeviceReplaced) return SessionProbe::Replaced;
  return SessionProbe::Keep;
}

asio::awaitable<SessionProbe> probe_session(const Env& env, Core& core) {
  auto target = env.session(core);
  if (!target) co_return SessionProbe::Ended;
  auto me = co_await host::get_json<wire::MeResp>(*target, "/acct/v1/me", "account me");
  co_return probe_verdict(me);
}

namespace {

asio::awaitable<void> run_on_strand(WeakCore weak, std::string url, std::string origin, base::SecretString token,
                                    Env env, std::shared_ptr<sync::Clock> clock) {
  auto backoff = kFirstBackoff;
  for (;;) {
    std::optional<net::client::NetClient> client;
    if (auto core = weak.lock()) {
      client.emplace(core->client);
    } else {
      co_return;
    }
    auto connected = co_await ws::connect_wss(*client, url, "account stream", kMessageCap);
    client.reset();
    if (co_await cancelled()) co_return;
    auto outcome = Outcome::Lost;
    if (connected) {
      std::optional<ws::WsStream> socket(std::move(*connected));
      Connection c{*socket, weak, token, backoff, env, clock};
      outcome = co_await run_connection(c);
      socket.reset();  // no closing handshake
      if (co_await cancelled()) co_return;
    }
    switch (outcome) {
      case Outcome::Lost:
        if (!co_await clock->sleep_for(backoff)) co_return;
        backoff = next_backoff(backoff);
        break;
      case Outcome::TooOld:
        if (auto core = weak.lock()) {
          base::log::info(kTarget, "account stream: this app is too old for the instance (update required)");
          events::emit(core->bus, events::CoreEvent(events::UpdateRequired{normal_origin(origin)}));
        }
        backoff = kTooOldWait;
        if (!co_await clock->sleep_for(kTooOldWait)) co_return;
        break;
      case Outcome::Replaced: {
        auto core = weak.lock();
        if (!core) co_return;
        auto end = env.end_session(std::move(core), true);
        co_await std::move(end);
        co_return;
      }
      case Outcome::Ended: {
        auto core = weak.lock();
        if (!core) co_return;
        const auto verdict = co_await probe_session(env, *core);
        if (co_await cancelled()) co_return;
        if (verdict != SessionProbe::Keep) {
          auto end = env.end_session(std::move(core), verdict == SessionProbe::Replaced);
          co_await std::move(end);
          co_return;
        }
        core.reset();
        if (!co_await clock->sleep_for(backoff)) co_return;
        backoff = next_backoff(backoff);
        break;
      }
    }
  }
}

}  // namespace

asio::awaitable<void> run(WeakCore core, std::string origin, base::SecretString token, Env env,
                          std::shared_ptr<sync::Clock> clock) {
  auto url = stream_url(origin);
  if (!url) {
    // It could never connect, so it would retry for ever.
    base::log::warn(kTarget, "account stream not started: the account origin is not https");
    co_return;
  }
  if (!clock) clock = sync::steady_clock();
  // The reader, the ticker and the loop share the connection: one strand for all.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto body = run_on_strand(std::move(core), std::move(*url), std::move(origin), std::move(token), std::move(env),
                            std::move(clock));
  co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

Env standard_env() {
  Env env;
  env.session = [](Core& core) -> std::expected<host::HostTarget, CoreError> {
    auto session = require_session(core);
    if (!session) return std::unexpected(std::move(session.error()));
    return std::move(session->target);
  };
  env.publish_profile = [](CorePtr core, wire::Profile profile) -> asio::awaitable<void> {
    co_await account::publish_profile(std::move(core), std::move(profile));
  };
  env.end_session = [](CorePtr core, bool replaced) -> asio::awaitable<void> {
    // Out of the slot first, so that the session end's stop does not cancel
    // the task carrying it out.
    detach_stream(*core);
    co_await session_ended(std::move(core), replaced);
  };
  return env;
}

asio::awaitable<void> run(WeakCore core, std::string origin, base::SecretString token) {
  auto body = run(std::move(core), std::move(origin), std::move(token), standard_env(), sync::steady_clock());
  co_await std::move(body);
}

}  // namespace core::account::stream
