#include "core/guild/seam.hpp"

#include "core/account/session.hpp"
#include "core/core.hpp"
#include "core/profile/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace core::guild {

namespace asio = boost::asio;

// The flag says whether connections are wanted; the generation moves at
// every start and stop, so that work spawned by an earlier start can tell
// that it is stale. The host table has no gateway tasks yet: there is
// nothing more to start, stop or re-identify.
asio::awaitable<void> on_account_change(std::shared_ptr<Core> core, AccountChange change) {
  switch (change) {
    case AccountChange::LoggedIn: {
      // A forgotten (or otherwise unusable) profile and a session that ended
      // meanwhile start nothing.
      auto store = core->profile_store();
      if (!account::current_session(*core) || (store && !store->check_usable())) co_return;
      core->guilds_started.store(true);
      core->guild_epoch.fetch_add(1);
      break;
    }
    case AccountChange::LoggedOut:
      core->guilds_started.store(false);
      core->guild_epoch.fetch_add(1);
      break;
    case AccountChange::ProfileChanged:
      break;
  }
  co_return;
}

namespace {

// A start spawned before a later start or stop is stale by the time it runs.
asio::awaitable<void> run_if_current(std::shared_ptr<Core> core, AccountChange change, std::uint64_t spawned_at) {
  if (change == AccountChange::LoggedIn && core->guild_epoch.load() != spawned_at) co_return;
  co_await on_account_change(std::move(core), change);
}

}  // namespace

void spawn_account_change(const asio::any_io_executor& ex, std::shared_ptr<Core> core, AccountChange change) {
  const auto at = core->guild_epoch.load();
  asio::co_spawn(asio::make_strand(ex), run_if_current(std::move(core), change, at), asio::detached);
}

}  // namespace core::guild
