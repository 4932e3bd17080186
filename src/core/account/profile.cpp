/*
 * Fetches and updates the account's profile and passes each answer on to the sealed cache row, the
 * session in memory and the event bus. Reading and updating share that publishing path; an update
 * also announces an account change. The cache can be read back without a request, and any failure
 * there simply counts as having no cached profile. Updating holds the account lock throughout,
 * while reading does not take it here.
 */
#include "core/account/profile.hpp"

#include "core/account/end.hpp"
#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/core.hpp"
#include "core/host/host.hpp"
#include "core/events/events.hpp"
#include "core/profile/meta.hpp"
#include "json/record.hpp"

#include <boost/asio/this_coro.hpp>

namespace core::account {

namespace {

constexpr std::string_view kProfilePath = "/acct/v1/profile";
constexpr std::string_view kProfilePurpose = "account profile";

// Leaves the session's target moved-from, so a caller must not use session.target afterwards. Both
// callers need the session for nothing else.
host::HostTarget target_of(AccountSession& session) {
  return std::move(session.target);
}

}  // namespace

asio::awaitable<void> cache_profile(std::shared_ptr<profile::ProfileStore> store, wire::Profile profile) {
  const std::string text = json::to_json(profile);
  // The table and row names given here must match those passed to unseal in cached_profile. If
  // sealing fails, nothing is written and the older row stays.
  auto sealed = store->seal("meta", kProfileCacheRow,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!sealed) co_return;
  auto written = co_await profile::meta_set(store->pool(), std::string(kProfileCacheRow), std::move(*sealed));
  (void)written;  // the cache is a convenience: a failed write keeps the older row
}

asio::awaitable<std::optional<wire::Profile>> cached_profile(std::shared_ptr<profile::ProfileStore> store) {
  auto row = co_await profile::meta_get(store->pool(), std::string(kProfileCacheRow));
  // The outer test catches a failed read, the inner one a row that does not exist.
  if (!row || !*row) co_return std::nullopt;
  auto plain = store->unseal("meta", kProfileCacheRow, **row);
  if (!plain) co_return std::nullopt;
  // A row that unseals but no longer decodes as a profile, for example after its fields changed,
  // is treated as missing too.
  auto decoded = json::from_json<wire::Profile>(plain->view());
  if (!decoded) co_return std::nullopt;
  co_return std::move(*decoded);
}

asio::awaitable<wire::Profile> publish_profile(std::shared_ptr<Core> core, wire::Profile profile) {
  // Without an open store only the cache is skipped; the session and the event still get the
  // profile. It is passed as a copy because both need it afterwards.
  if (auto store = core->profile_store()) co_await cache_profile(std::move(store), profile);
  {
    // The session may have ended while the request or the cache write was waiting, hence the test
    // under the lock. The block ends before the event goes out, so listeners do not run with
    // session_mu held, and the session already has the new profile by then.
    std::unique_lock lock(core->session_mu);
    if (core->session) core->session->view.profile = profile;
  }
  events::emit(core->bus, events::CoreEvent(events::ProfileUpdated{profile}));
  co_return profile;
}

asio::awaitable<wire::Profile> publish_changed_profile(std::shared_ptr<Core> core, wire::Profile profile) {
  // core is copied, not moved, because the announcement below still needs it. Publishing comes
  // first, so the change is announced only once the session has been updated.
  auto published = co_await publish_profile(core, std::move(profile));
  const auto ex = co_await asio::this_coro::executor;
  spawn_account_change(ex, core, AccountChange::ProfileChanged);
  co_return published;
}

asio::awaitable<std::expected<wire::Profile, CoreError>> get_profile(std::shared_ptr<Core> core) {
  // The returned store is used only to learn whether restoring worked; publish_profile asks core
  // for the store again.
  auto store = co_await restore_session(core);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto session = require_session(*core);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const host::HostTarget target = target_of(*session);
  auto got = co_await host::get_json<wire::Profile>(target, kProfilePath, kProfilePurpose);
  // The whole result goes through the check before errors are returned, so a failure that means
  // the session is gone gets handled first.
  got = co_await session_gone_check(core, std::move(got));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return co_await publish_profile(core, std::move(*got));
}

asio::awaitable<std::expected<wire::Profile, CoreError>> update_profile(std::shared_ptr<Core> core,
                                                                        std::string display_name,
                                                                        std::string description_md) {
  // Held through the request and the publishing, so two updates cannot overlap and leave the older
  // answer in the session.
  auto held = co_await core->account_lock.lock();
  auto store = co_await profile::check_generation(core);
  if (!store) co_return std::unexpected(std::move(store.error()));
  // A replaced profile is refused before anything is sent to the host.
  if (auto writable = ensure_not_replaced(**store); !writable) co_return std::unexpected(std::move(writable.error()));
  auto session = require_session(*core);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const host::HostTarget target = target_of(*session);
  const wire::ProfileUpdateReq body{std::move(display_name), std::move(description_md)};
  auto got = co_await host::exchange_json<wire::Profile>(target, host::Verb::put, kProfilePath, kProfilePurpose, body);
  got = co_await session_gone_check(core, std::move(got));
  if (!got) co_return std::unexpected(std::move(got.error()));
  // What gets published is the host's answer, not the strings that were sent, so the session and
  // the cache show what the host returned.
  co_return co_await publish_changed_profile(core, std::move(*got));
}

}  // namespace core::account
