/*
 * Takes a caller from the text of a host to that host's token or to a frame queued on its gateway
 * session. The reach function parses the text, finds the host's entry and sees that its task runs;
 * wait_usable then suspends the caller until the shared state is usable, the join is refused or
 * time runs out. What follows differs: host_request clones the token, gateway_request queues a
 * frame with a reply slot, gateway_send queues one without. For callers that cannot wait,
 * gateway_send_now checks the state once. Failures come back as CoreError values.
 */
#include "core/guild/access.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/guild/task.hpp"
#include "core/sync/oneshot.hpp"

namespace core::guild {

namespace gw = wire::gateway;

namespace {

CoreError network() { return CoreError::make(CoreErrorCode::Network); }

// Both halves count: a Ready state without a session is still waited on, because callers go on to
// use the token.
bool usable(const GuildState& s) { return s.state == view::HostConnState::Ready && s.guild_session != nullptr; }

// What a wait that did not end ready gives: the host's last error, else `fallback`.
CoreError stored_error_or(const HostConn& host, CoreErrorCode fallback) {
  // Copies the error out under the read lock, so the move below works on a private copy.
  auto stored = host.state.read([](const GuildState& s) { return s.error; });
  return stored ? std::move(*stored) : CoreError::make(fallback);
}

// Waits until the host is usable and gives take(state) under the same read
// lock, so that what is taken belongs to a usable state.
template <class Take>
asio::awaitable<std::expected<std::invoke_result_t<Take&, const GuildState&>, CoreError>> wait_usable(
    HostPtr host, sync::Clock::duration deadline, sync::Clock& clock, Take take) {
  using namespace asio::experimental::awaitable_operators;
  using R = std::invoke_result_t<Take&, const GuildState&>;
  using Out = std::expected<R, CoreError>;
  // Subscribed first: the value present now counts as seen, later changes wake.
  StateReceiver rx = host->state.subscribe();
  std::optional<R> got;
  bool refused = false;
  // Runs under the read lock and says whether the wait is over, either way. The result of take is
  // stored here, not after the read, because the state may change as soon as the lock is released.
  auto done = [&](const GuildState& s) {
    if (usable(s)) {
      got.emplace(take(s));
      return true;
    }
    refused = s.join_refused;
    return refused;
  };
  // Called only after done returned true, so the optional it gives is filled and may be
  // dereferenced. It runs after the lock is released, as stored_error_or reads the state again.
  auto decide = [&]() -> std::optional<Out> {
    if (got) return Out(std::move(*got));
    if (refused) return Out(std::unexpect, stored_error_or(*host, CoreErrorCode::Network));
    return std::nullopt;
  };
  if (rx.read(done)) co_return *decide();  // ready already: no timer

  // A fixed end, not a time per round: with 15 s, changes at 5 s and 10 s still leave the end at
  // 15 s.
  const auto until = clock.now() + deadline;
  for (;;) {
    // Both waits are made anew in each round, since the race consumes them. Index 0 is a change,
    // index 1 the expiry, and the loser is cancelled.
    auto change = rx.changed();
    auto expiry = clock.sleep_until(until);
    auto raced = co_await (std::move(change) || std::move(expiry));
    if (raced.index() == 1) co_return Out(std::unexpect, stored_error_or(*host, CoreErrorCode::Timeout));
    // False means that the watch has ended, so no later state could end the wait.
    if (!std::get<0>(raced)) co_return Out(std::unexpect, CoreError::make(CoreErrorCode::Internal));
    // A change that brings neither a usable state nor a refusal, such as a step of a reconnect,
    // goes round again.
    if (rx.read(done)) co_return *decide();
  }
}

// Steps shared by every form of the road: normalise, look up, start the task.
std::expected<HostPtr, CoreError> reach(const CorePtr& core, std::string_view text, asio::any_io_executor ex) {
  // The order matters: the table is searched by the parsed origin, and an unknown host returns
  // before any task is started.
  auto origin = parse_origin(text);
  if (!origin) return std::unexpected(std::move(origin.error()));
  HostPtr host = find_host_conn(*core, *origin);
  if (!host) return std::unexpected(CoreError::make(CoreErrorCode::HostUnknown));
  if (auto started = ensure_gateway(core, host, std::move(ex)); !started) return std::unexpected(started.error());
  return host;
}

// An asio awaitable starts only when awaited, so nothing is queued before that, and the host
// reference must last until then; gateway_send holds the HostPtr meanwhile.
asio::awaitable<std::expected<void, CoreError>> queue(HostConn& host, HostCommand command) {
  if (!send_command(host, std::move(command))) co_return std::unexpected(network());
  co_return std::expected<void, CoreError>{};
}

}  // namespace

sync::Clock& guild_clock(const Core& core) { return core.config.clock ? *core.config.clock : *sync::steady_clock(); }

asio::awaitable<std::expected<std::shared_ptr<const GuildState>, CoreError>> wait_host_ready(
    HostPtr host, sync::Clock::duration deadline, sync::Clock& clock) {
  // A snapshot is a reference, not a copy. It is taken after the read lock
  // is let go, so the state may have moved on: then wait again.
  const auto until = clock.now() + deadline;
  // Only a signal that the wait succeeded; the snapshot itself is borrowed after the lock is
  // released.
  auto take = [](const GuildState&) { return true; };
  for (;;) {
    // Passes on only the time that is left, so repeated rounds share one deadline. With none left,
    // a host that is usable now still succeeds, as wait_usable looks at the state before it sets a
    // timer.
    auto ready = co_await wait_usable(host, until - clock.now(), clock, take);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    auto snapshot = host->state.borrow();
    if (usable(*snapshot)) co_return snapshot;
  }
}

asio::awaitable<std::expected<std::shared_ptr<const GuildState>, CoreError>> wait_host_ready(
    CorePtr core, HostPtr host, sync::Clock::duration deadline) {
  // The core parameter stays in this frame until the wait ends, and with it the configuration that
  // the clock may come from.
  co_return co_await wait_host_ready(std::move(host), deadline, guild_clock(*core));
}

asio::awaitable<std::expected<host::HostTarget, CoreError>> host_request(CorePtr core, std::string text) {
  const auto ex = co_await asio::this_coro::executor;
  auto host = reach(core, text, ex);
  if (!host) co_return std::unexpected(std::move(host.error()));
  // Only the token leaves the state: a shared reference to it, cloned once.
  auto take = [](const GuildState& s) { return s.guild_session; };
  auto session = co_await wait_usable(*host, kHostReadyDeadline, guild_clock(*core), take);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (!*session) co_return std::unexpected(CoreError::make(CoreErrorCode::NotLoggedIn));
  // The target gets its own clone of the token, so a later change of the host's state does not
  // touch a request under way.
  co_return host::HostTarget{(*host)->origin, (*session)->clone(), core->client};
}

asio::awaitable<std::expected<HostPtr, CoreError>> ready_host(CorePtr core, std::string text) {
  const auto ex = co_await asio::this_coro::executor;
  auto host = reach(core, text, ex);
  if (!host) co_return std::unexpected(std::move(host.error()));
  auto take = [](const GuildState&) { return true; };
  auto ready = co_await wait_usable(*host, kHostReadyDeadline, guild_clock(*core), take);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  // Ready describes the moment of the check. The session may end before the caller uses the entry,
  // which is why senders still test the result of send_command.
  co_return std::move(*host);
}

std::expected<void, CoreError> ensure_gateway(const CorePtr& core, const HostPtr& host, asio::any_io_executor ex) {
  // A running task is enough, whatever the account state; the login check below guards only a new
  // start.
  if (task_running(*host)) return {};
  if (!core->guilds_started.load() && !account::current_session(*core))
    return std::unexpected(CoreError::make(CoreErrorCode::NotLoggedIn));
  ensure_task(host, core, std::move(ex));
  return {};
}

// Unlike ensure_gateway, this asks for the profile's status and not for the session in memory. A
// status that cannot be had counts as not logged in.
bool live_allowed(const Core& core) {
  if (core.guilds_started.load()) return true;
  auto status = account::profile_status(core);
  return status && std::holds_alternative<view::profile_status::LoggedIn>(*status);
}

asio::awaitable<std::expected<host::HostTarget, CoreError>> require_account_session(CorePtr core) {
  if (auto held = account::session_with_token(*core)) {
    co_return host::HostTarget{std::move(held->view.origin), std::move(held->token), core->client};
  }
  auto store = co_await account::restore_session(core);
  if (!store) co_return std::unexpected(std::move(store.error()));
  // The result of the restore is checked only for failure; the session is then asked for anew, and
  // can still be missing with an error of its own.
  auto session = account::require_session(*core);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return std::move(session->target);
}

// ---------------------------------------------------------------------------

asio::awaitable<std::expected<gw::ServerOp, CoreError>> gateway_request(CorePtr core, std::string text,
                                                                        gw::ClientOp op,
                                                                        std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  using Out = std::expected<gw::ServerOp, CoreError>;
  auto host = co_await ready_host(core, std::move(text));
  if (!host) co_return Out(std::unexpect, std::move(host.error()));
  // The reply end travels with the command to the host's task, and the answer end stays here.
  auto [reply, answer] = sync::make_oneshot<gw::ServerOp>();
  HostCommand command{HostCommand::Request{std::move(op), std::move(reply)}};
  if (!send_command(**host, std::move(command))) co_return Out(std::unexpect, network());
  sync::Clock& clock = guild_clock(*core);
  // The timeout covers the answer alone and starts once the command is queued. With a timeout of 5
  // s, a call can take up to 15 s for the host to become ready and 5 s more.
  const auto until = clock.now() + timeout;
  auto receiving = answer.recv();
  auto expiry = clock.sleep_until(until);
  auto raced = co_await (std::move(receiving) || std::move(expiry));
  // Giving up does not recall the command, so a Timeout does not mean that the op was never sent.
  if (raced.index() == 1) co_return Out(std::unexpect, CoreError::make(CoreErrorCode::Timeout));
  auto got = std::move(std::get<0>(raced));
  // The slot released unanswered: the session ended first.
  if (!got) co_return Out(std::unexpect, network());
  co_return Out(std::move(*got));
}

asio::awaitable<std::expected<void, CoreError>> gateway_send(CorePtr core, std::string text, gw::ClientOp op) {
  auto host = co_await ready_host(core, std::move(text));
  if (!host) co_return std::unexpected(std::move(host.error()));
  HostCommand command{HostCommand::Send{std::move(op)}};
  // Success means that the op was queued, not that the host received it.
  co_return co_await queue(**host, std::move(command));
}

std::expected<void, CoreError> gateway_send_now(const Core& core, std::string_view text, gw::ClientOp op) {
  auto origin = parse_origin(text);
  if (!origin) return std::unexpected(std::move(origin.error()));
  HostPtr host = find_host_conn(core, *origin);
  if (!host) return std::unexpected(CoreError::make(CoreErrorCode::HostUnknown));
  // The lock is released before the send, so the session may end in between; a queue closed by
  // then gives the same network error.
  if (!host->state.read(usable)) return std::unexpected(network());
  if (!send_command(*host, HostCommand{HostCommand::Send{std::move(op)}})) return std::unexpected(network());
  return {};
}

namespace {

// Forwards to the free functions above. The weak pointer keeps a port held by the voice controller
// from prolonging the core's life.
class CorePort final : public GatewayPort {
 public:
  explicit CorePort(WeakCore core) : core_(std::move(core)) {}

  asio::awaitable<std::expected<gw::ServerOp, CoreError>> request(std::string host, gw::ClientOp op,
                                                                  std::chrono::milliseconds timeout) override {
    // Locked anew in each call. The strong pointer then moves into the operation and keeps the
    // core alive until it ends. As the coroutine body starts only when awaited, the port must
    // still exist at that point.
    CorePtr core = core_.lock();
    if (!core) co_return std::unexpected(gone());
    co_return co_await gateway_request(std::move(core), std::move(host), std::move(op), timeout);
  }
  asio::awaitable<std::expected<void, CoreError>> send(std::string host, gw::ClientOp op) override {
    CorePtr core = core_.lock();
    if (!core) co_return std::unexpected(gone());
    co_return co_await gateway_send(std::move(core), std::move(host), std::move(op));
  }
  std::expected<void, CoreError> send_now(std::string_view host, gw::ClientOp op) override {
    CorePtr core = core_.lock();
    if (!core) return std::unexpected(gone());
    return gateway_send_now(*core, host, std::move(op));
  }

 private:
  static CoreError gone() { return CoreError::internal("the core is gone"); }
  WeakCore core_;
};

}  // namespace

std::shared_ptr<GatewayPort> gateway_port(WeakCore core) { return std::make_shared<CorePort>(std::move(core)); }

}  // namespace core::guild
