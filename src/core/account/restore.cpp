/*
 * Opens the profile store and, once per core, turns the stored session back into a live one.
 * restore_session passes through two run-once cells: the store cell, which lets a failed open be
 * tried again, and the restored cell, which is filled whether or not a session came back. me and
 * check_generation both enter through it, so whichever comes first does the work. A restore that
 * stops is no error here: the caller still gets the store, and me learns of the missing session
 * from require_session.
 */
#include "core/account/restore.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/profile.hpp"
#include "core/account/session.hpp"
#include "core/strings.hpp"
#include "core/profile/meta.hpp"
#include "core/profile/store.hpp"
#include "core/account/stored.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::account {

namespace asio = boost::asio;

namespace {

// Brings the stored session back when it still belongs to the profile's
// account. Every way it can stop leaves the profile logged out, silently.
asio::awaitable<sync::Done> restore_body(std::shared_ptr<Core> core, StorePtr store) {
  // A login may have set a session before the first restore; that one is kept, and its stream is
  // not started here.
  if (current_session(*core)) co_return sync::Done{};
  if (!store->check_usable()) co_return sync::Done{};
  if (store->is_replaced()) co_return sync::Done{};
  auto binding = store->binding();
  if (!binding) co_return sync::Done{};

  auto read = [&core, &store] { return read_stored_session(*core->keystore, store->id()); };
  std::optional<StoredSession> stored = co_await base::run_blocking(read);
  if (!stored || !matches_binding(*stored, *binding)) co_return sync::Done{};

  auto cached = co_await cached_profile(store);
  wire::Profile shown = cached ? std::move(*cached) : profile_from_handle(stored->handle);
  // Cloned before the original is moved into the session below, because the stream takes a token
  // of its own.
  base::SecretString stream_token = stored->token.clone();
  view::SessionView view{stored->handle,      stored->account_id, stored->device_id, stored->origin,
                        stored->instance_id, std::move(shown)};
  set_session(*core, CurrentSession{std::move(stored->token), std::move(view)});

  // The account host's pin, so that its requests are checked against it.
  auto row = co_await profile::host_get(store->pool(), stored->origin);
  // A failed read or a missing pin does not stop the restore. The insert has to stay ahead of
  // start_stream, or the stream could connect before the pin is known.
  if (row && *row && (*row)->pin) {
    if (auto host = origin_https_host(stored->origin)) core->pins.insert(*host, *(*row)->pin);
  }

  const auto ex = co_await asio::this_coro::executor;
  start_stream(core, ex, stored->origin, std::move(stream_token));
  restore_hosts_task(core, ex);
  base::log::info("vellum_core::account", "session restored", {{"account", stored->account_id}});
  co_return sync::Done{};
}

}  // namespace

asio::awaitable<std::expected<StorePtr, CoreError>> restore_session(std::shared_ptr<Core> core) {
  auto open = [&core]() -> asio::awaitable<std::expected<StorePtr, CoreError>> {
    return profile::open_store(core->profile.dir, core->keystore);
  };
  auto opened = co_await core->profile.store.get_or_try_init(open);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  StorePtr store = opened->get();

  // Spares later calls the set-up; among callers that arrive together, get_or_init still decides
  // who runs the body.
  if (!core->profile.restored.is_set()) {
    // Once started the body runs to its end: cancelled half-way it could
    // leave a session set whose stream never started. Its own task carries
    // no cancellation from the caller.
    auto run = [&core, &store]() -> asio::awaitable<sync::Done> {
      const auto ex = co_await asio::this_coro::executor;
      // A default-constructed slot is connected to no signal, so binding it cuts the new task off
      // from the caller's cancellation.
      auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
      co_return co_await asio::co_spawn(ex, restore_body(core, store), token);
    };
    co_await core->profile.restored.get_or_init(run);
  }
  co_return store;
}

asio::awaitable<std::expected<host::HostTarget, CoreError>> me(std::shared_ptr<Core> core) {
  // Comes before require_session, so that a session left by an earlier run counts as logged in
  // even on the first operation.
  auto store = co_await restore_session(core);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto s = require_session(*core);
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return std::move(s->target);
}

}  // namespace core::account

namespace core::profile {

asio::awaitable<std::expected<std::shared_ptr<ProfileStore>, CoreError>> check_generation(
    std::shared_ptr<Core> core) {
  auto store = co_await account::restore_session(core);
  if (!store) co_return std::unexpected(std::move(store.error()));
  // Unlike the open and the restore, this comparison runs on each call, since another copy can
  // move the generation at any time.
  auto checked = co_await check_generation(core->keystore, *store);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::move(*store);
}

}  // namespace core::profile
