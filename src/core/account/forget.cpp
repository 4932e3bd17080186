#include "core/account/forget.hpp"

#include "core/account/end.hpp"
#include "core/account/restore.hpp"
#include "core/account/revoke.hpp"
#include "core/account/session.hpp"
#include "core/profile/store.hpp"

namespace core::account {

namespace asio = boost::asio;

asio::awaitable<std::expected<profile::ForgetOutcome, CoreError>> forget(std::shared_ptr<Core> core) {
  const profile::EraseHooks hooks = profile::EraseHooks::standard();
  co_return co_await forget(std::move(core), hooks);
}

asio::awaitable<std::expected<profile::ForgetOutcome, CoreError>> forget(std::shared_ptr<Core> core, const profile::EraseHooks& hooks) {
  // Up to the sweep nothing is lost when a step fails.
  auto opened = co_await restore_session(core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<profile::ProfileStore> store = std::move(*opened);

  auto older = co_await profile::is_older_copy(core->keystore, store, core->profile.dir);
  if (!older) co_return std::unexpected(std::move(older.error()));
  if (*older) {
    // The session, the device and every entry stay for the copy in use.
    store->set_health(profile::ProfileHealth::older_copy);
    end_session(*core);
    const profile::ForgetOutcome outcome = profile::ForgetOutcome::older_copy_files();
    co_return co_await profile::erase_files(store, core->profile.dir, core->media, outcome, hooks);
  }

  const bool revoked = co_await revoke_device(core);
  co_await clear_local_session(core);
  // A listing that fails leaves the profile as it is, but for its session.
  if (auto swept = co_await profile::sweep_credentials(core->keystore, store->id()); !swept)
    co_return std::unexpected(std::move(swept.error()));
  const profile::ForgetOutcome outcome = profile::ForgetOutcome::profile(revoked);
  co_return co_await profile::erase_files(store, core->profile.dir, core->media, outcome, hooks);
}

}  // namespace core::account
