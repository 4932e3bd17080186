/*
 * Turns a granted session into the logged-in state in two halves: awaited writes to the credential
 * store and the profile's database, each returning its error at once, then steps that cannot fail
 * the login. The token is cloned for the stored session, the profile request and the stream, and
 * the original moves into the current session. That session is set after the last write, so a
 * failed write leaves none.
 */
#include "core/account/complete.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/profile.hpp"
#include "core/account/session.hpp"
#include "core/core.hpp"
#include "core/strings.hpp"
#include "core/host/host.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/meta.hpp"
#include "core/account/stored.hpp"

#include <boost/asio/this_coro.hpp>

namespace core::account {

namespace asio = boost::asio;

asio::awaitable<std::expected<view::SessionView, CoreError>> finish_login(
    std::shared_ptr<Core> core, std::shared_ptr<profile::ProfileStore> store, std::string origin,
    std::optional<std::string> pin, wire::SessionResp answer, DeviceKey key) {
  // The lambda borrows locals of this coroutine; they live in its frame, which stays in place
  // until the co_await below has returned.
  auto store_key = [&core, &store, &key] { return store_device_key(*core, store->id(), key); };
  if (auto r = co_await base::run_blocking(store_key); !r) co_return std::unexpected(std::move(r.error()));
  // Cleared only once the key is stored: after a failed write the pending key remains and a retry
  // can send the same one.
  clear_pending_device_key(*core);

  // Without a pin of its own the row records the one the table holds for
  // the host now (a pin the user accepted earlier), if any.
  if (!pin) {
    if (auto host = origin_https_host(origin)) pin = core->pins.get(*host);
  }
  const auto now = static_cast<std::int64_t>(profile::now_unix_secs());
  if (auto r = co_await profile::upsert_account_host(store->pool(), origin, pin, answer.instance_id, now); !r) {
    co_return std::unexpected(std::move(r.error()));
  }

  profile::Binding binding{answer.instance_id, answer.account_id, answer.handle, origin};
  if (auto r = co_await profile::store_binding(store, core->keystore, std::move(binding)); !r) {
    co_return std::unexpected(std::move(r.error()));
  }

  StoredSession kept;
  kept.token = answer.session_token.clone();
  kept.account_id = answer.account_id;
  kept.handle = answer.handle;
  kept.device_id = answer.device_id;
  kept.instance_id = answer.instance_id;
  kept.origin = origin;
  auto keep_session = [&core, &store, &kept] { return write_stored_session(*core->keystore, store->id(), kept); };
  if (auto r = co_await base::run_blocking(keep_session); !r) co_return std::unexpected(std::move(r.error()));

  // Lifted after the session is stored, so an earlier failure leaves the profile read-only.
  if (store->is_replaced()) {
    if (auto r = co_await profile::set_replaced(store, false); !r) co_return std::unexpected(std::move(r.error()));
  }

  // The profile is a nicety here: without it the session shows the handle alone.
  host::HostTarget target{origin, answer.session_token.clone(), core->client};
  auto fetched = co_await host::get_json<wire::Profile>(target, "/acct/v1/profile", "account profile");
  wire::Profile shown;
  if (fetched) {
    shown = std::move(*fetched);
    // Only a fetched profile is cached; the placeholder made from the handle is not.
    co_await cache_profile(store, shown);
  } else {
    shown = profile_from_handle(answer.handle);
  }

  view::SessionView view{answer.handle, answer.account_id, answer.device_id, origin, answer.instance_id,
                        std::move(shown)};
  // Must come before the next statement, which moves the original token away.
  base::SecretString stream_token = answer.session_token.clone();
  set_session(*core, CurrentSession{std::move(answer.session_token), view});
  const auto ex = co_await asio::this_coro::executor;
  start_stream(core, ex, origin, std::move(stream_token));
  emit_session_changed(*core, *store);
  spawn_account_change(ex, core, AccountChange::LoggedIn);
  base::log::info("vellum_core::account", "logged in", {{"account", answer.account_id}});
  co_return view;
}

}  // namespace core::account
