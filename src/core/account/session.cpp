/*
 * Keeps a core's session and its account-stream task in two slots, each behind its own mutex, and
 * derives request contexts, status values and events from them. Readers take copies under a shared
 * lock on session_mu, while set_session swaps the whole session under the exclusive one. Ending a
 * session goes through the stream slot first and the session slot second, and the two locks are
 * never nested. Login changes travel to the guild side through the core's account_change callback,
 * with guild_epoch telling a delayed start whether it is still wanted.
 */
#include "core/account/session.hpp"

#include "core/account/stream.hpp"
#include "core/events/events.hpp"
#include "core/profile/store.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace core::account {

namespace asio = boost::asio;

wire::Profile profile_from_handle(std::string handle) {
  wire::Profile p;
  p.handle = std::move(handle);
  return p;
}

void set_session(Core& core, std::optional<CurrentSession> session) {
  std::optional<CurrentSession> old;
  {
    std::unique_lock lock(core.session_mu);
    // One exchange under the write lock means a reader finds either the whole old session or the
    // whole new one, never a token with another session's view.
    old = std::exchange(core.session, std::move(session));
  }
  // Wiped here, outside the lock: SecretString clears its whole capacity.
  if (old) old->token.clear();
}

std::optional<view::SessionView> current_session(const Core& core) {
  std::shared_lock lock(core.session_mu);
  if (!core.session) return std::nullopt;
  return core.session->view;
}

std::optional<CurrentSession> session_with_token(const Core& core) {
  std::shared_lock lock(core.session_mu);
  if (!core.session) return std::nullopt;
  return CurrentSession{core.session->token.clone(), core.session->view};
}

static bool has_session(const Core& core) {
  std::shared_lock lock(core.session_mu);
  return core.session.has_value();
}

std::expected<AccountSession, CoreError> require_session(const Core& core) {
  // The session in memory decides first: the replaced mark is looked at only when there is none,
  // so a session still held passes here even on a store marked replaced. A null store, before any
  // profile is opened, gives NotLoggedIn.
  auto s = session_with_token(core);
  if (!s) {
    auto store = core.profile_store();
    if (store && store->is_replaced()) return std::unexpected(CoreError::make(CoreErrorCode::ProfileReplaced));
    return std::unexpected(CoreError::make(CoreErrorCode::NotLoggedIn));
  }
  // The origin is copied, not moved, because the view goes out whole on the next line. The moves
  // take from the local copy and leave the core's session intact.
  host::HostTarget target{s->view.origin, std::move(s->token), core.client};
  return AccountSession{std::move(target), std::move(s->view)};
}

void end_session(Core& core) {
  stop_stream(core);
  set_session(core, std::nullopt);
}

void stop_stream(Core& core) {
  std::lock_guard lock(core.stream_mu);
  if (core.stream) {
    // Cancel comes before reset, since dropping the handle alone leaves the task running, which is
    // what detach_stream relies on.
    core.stream->cancel();
    core.stream.reset();
  }
}

void detach_stream(Core& core) {
  std::lock_guard lock(core.stream_mu);
  core.stream.reset();
}

void start_stream(const std::shared_ptr<Core>& core, const asio::any_io_executor& ex, std::string origin,
                  base::SecretString token) {
  stop_stream(*core);
  auto strand = asio::make_strand(ex);
  // The handle has to exist before the spawn, because its completion() is what co_spawn reports
  // the task's end to.
  sync::TaskHandle handle(strand);
  auto body = stream::run(WeakCore(core), std::move(origin), std::move(token));
  asio::co_spawn(strand, std::move(body),
                 handle.completion());
  std::lock_guard lock(core->stream_mu);
  // Another start may have stored its task meanwhile: only one may run.
  if (core->stream) core->stream->cancel();
  core->stream.emplace(std::move(handle));
}

view::ProfileStatus status_of(const Core& core, const profile::ProfileStore& store) {
  return store.status(has_session(core));
}

void emit_session_changed(Core& core, const profile::ProfileStore& store) {
  // Status and event share this one copy; a second look at the session could pair a logged-in
  // status with an empty view.
  auto view = current_session(core);
  auto status = store.status(view.has_value());
  events::emit(core.bus, events::CoreEvent(events::SessionChanged{std::move(status), std::move(view)}));
}

std::optional<view::ProfileStatus> profile_status(const Core& core) {
  auto store = core.profile_store();
  if (!store) return std::nullopt;
  return status_of(core, *store);
}

std::expected<void, CoreError> ensure_not_replaced(const profile::ProfileStore& store) {
  if (store.is_replaced())
    return std::unexpected(CoreError::make(CoreErrorCode::ProfileReplaced, std::string(kReadOnlyDetail)));
  return {};
}

asio::awaitable<void> tell_guilds(std::shared_ptr<Core> core, AccountChange change) {
  if (!core->account_change) co_return;
  const auto& tell = core->account_change;
  co_await tell(std::move(core), change);
}

namespace {

// A start spawned before a later start or stop is stale by the time it runs.
asio::awaitable<void> tell_if_current(std::shared_ptr<Core> core, AccountChange change, std::uint64_t spawned_at) {
  // Only a start can go stale; a logout is passed on whatever the epoch. Spawned at epoch 4 and
  // run after a stop raised it to 5, a start returns here.
  if (change == AccountChange::LoggedIn && core->guild_epoch.load() != spawned_at) co_return;
  co_await tell_guilds(std::move(core), change);
}

}  // namespace

void spawn_account_change(const asio::any_io_executor& ex, std::shared_ptr<Core> core, AccountChange change) {
  // Read now and not inside the task, where it would match itself and hide a stop that came in
  // between. It also has to precede the move of core.
  const auto at = core->guild_epoch.load();
  asio::co_spawn(asio::make_strand(ex), tell_if_current(std::move(core), change, at), asio::detached);
}

void restore_hosts_task(std::shared_ptr<Core> core, const asio::any_io_executor& ex) {
  spawn_account_change(ex, std::move(core), AccountChange::LoggedIn);
}

}  // namespace core::account
