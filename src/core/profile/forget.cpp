#include "core/profile/forget.hpp"

#include "core/account/end.hpp"
#include "core/account/restore.hpp"
#include "core/account/revoke.hpp"
#include "core/account/session.hpp"
#include "core/profile/store.hpp"

namespace core::profile {

namespace asio = boost::asio;

asio::awaitable<std::expected<ForgetOutcome, CoreError>> forget(std::shared_ptr<Core> core) {
  const EraseHooks hooks = EraseHooks::standard();
  co_return co_await forget(std::move(core), hooks);
}

asio::awaitable<std::expected<ForgetOutcome, CoreError>> forget(std::shared_ptr<Core> core, const EraseHooks& hooks) {
  // Up to the sweep nothing is lost when a step fails.
  auto opened = co_await account::restore_session(core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<ProfileStore> store = std::move(*opened);

  auto older = co_await is_older_copy(core->keystore, store, core->profile.dir);
  if (!older) co_return std::unexpected(std::move(older.error()));
  if (*older) {
    // The session, the device and every entry stay for the copy in use.
    store->set_health(ProfileHealth::older_copy);
    account::end_session(*core);
    const ForgetOutcome outcome = ForgetOutcome::older_copy_files();
    co_return co_await erase_files(store, core->profile.dir, core->media, outcome, hooks);
  }

  const bool revoked = co_await account::revoke_device(core);
  co_await account::clear_local_session(core);
  // A listing that fails leaves the profile as it is, but for its session.
  if (auto swept = co_await sweep_credentials(core->keystore, store->id()); !swept)
    co_return std::unexpected(std::move(swept.error()));
  const ForgetOutcome outcome = ForgetOutcome::profile(revoked);
  co_return co_await erase_files(store, core->profile.dir, core->media, outcome, hooks);
}

}  // namespace core::profile
