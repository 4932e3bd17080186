#include "core/guild/seam.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/session.hpp"
#include "core/core.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/guild/conn/refresh.hpp"
#include "core/guild/host.hpp"
#include "core/guild/index.hpp"
#include "core/guild/known_hosts.hpp"
#include "core/guild/log_target.hpp"
#include "core/guild/probe.hpp"
#include "core/guild/session.hpp"
#include "core/guild/task.hpp"
#include "core/strings.hpp"
#include "core/profile/store.hpp"
#include "core/sync/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

namespace core::guild {

namespace asio = boost::asio;

namespace {

// What the gateway asks of the rest of the module, set once per process:
// the functions are the same for every core, and set before any task reads them.
void install_after_effects() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& effects = conn::after_effects();
    effects.index_save = [](const asio::any_io_executor& ex, const CorePtr& core, const std::string& origin) {
      index::schedule_save(ex, core, origin);
    };
    effects.refresh_joined_guild = [](const asio::any_io_executor& ex, const CorePtr& core, const std::string& origin,
                                      const std::string& guild_id) {
      asio::co_spawn(ex, conn::refresh_joined_guild(core, origin, guild_id), asio::detached);
    };
  });
}

std::optional<std::string> open_profile_id(const Core& core) {
  auto store = core.profile_store();
  if (!store) return std::nullopt;
  return store->id();
}

// The remembered hosts and the hosts of the stored guild sessions into the table.
asio::awaitable<void> enter_known_hosts(const CorePtr& core) {
  auto remembered = co_await load_known_hosts(*core);
  for (auto& known : remembered) {
    if (known.pin) {
      // A pin the table holds already is kept, even a different one.
      if (auto name = origin_https_host(known.origin); name && !core->pins.get(*name)) core->pins.insert(*name, *known.pin);
    }
    (void)host_entry(*core, known.origin, known.pin);
  }
  const auto id = open_profile_id(*core);
  if (!id) co_return;
  auto list = [&core, &id] { return list_stored_sessions(*core->keystore, *id); };
  auto sessions = co_await base::run_blocking(list);
  for (auto& stored : sessions) (void)host_entry(*core, stored.origin, stored.pin);
}

asio::awaitable<void> start(CorePtr core) {
  // A forgotten (or otherwise unusable) profile and a session that ended
  // meanwhile start nothing.
  auto store = core->profile_store();
  if (!account::current_session(*core) || (store && !store->check_usable())) co_return;
  install_after_effects();
  core->guilds_started.store(true);
  const std::uint64_t epoch = core->guild_epoch.fetch_add(1) + 1;
  co_await enter_known_hosts(core);
  const auto ex = co_await asio::this_coro::executor;
  for (auto& host : core->hosts->handles()) {
    if (!co_await start_if_current(core, host, epoch, ex)) co_return;
  }
  spawn_host_task(ex, core, epoch);
}

asio::awaitable<void> stop(CorePtr core) {
  core->guilds_started.store(false);
  core->guild_epoch.fetch_add(1);
  // One host after another: at most the stop deadline each.
  for (auto& host : core->hosts->handles()) {
    co_await conn::stop_task(conn::kStopDeadline, host);
    state_reset(*host);
  }
  const auto id = open_profile_id(*core);
  if (!id) co_return;
  auto remove = [&core, &id] { return delete_stored_sessions(*core->keystore, *id); };
  const std::size_t removed = co_await base::run_blocking(remove);
  base::log::info(kGuildLogTarget, "guild sessions deleted at logout",
                  {{"entries", static_cast<std::int64_t>(removed)}});
}

void reidentify(const CorePtr& core, const asio::any_io_executor& ex) {
  // The table hands its entries out in byte-wise origin order already; a
  // host without a running task keeps its place in the spacing.
  const auto clock = guild_clock_handle(*core);
  std::size_t position = 0;
  for (auto& host : core->hosts->handles()) {
    if (task_running(*host)) {
      asio::co_spawn(asio::make_strand(ex), delayed_reauth(host, reauth_delay(position), clock), asio::detached);
    }
    ++position;
  }
}

}  // namespace

bool module_current(const Core& core, std::uint64_t epoch) {
  return core.guilds_started.load() && core.guild_epoch.load() == epoch;
}

asio::awaitable<bool> start_if_current(std::shared_ptr<Core> core, std::shared_ptr<HostConn> host,
                                       std::uint64_t epoch, asio::any_io_executor ex) {
  if (!module_current(*core, epoch)) co_return false;
  ensure_task(host, core, std::move(ex));
  // A stop that began after the check may have passed this host already.
  if (core->guilds_started.load()) co_return true;
  co_await conn::stop_task(conn::kStopDeadline, host);
  co_return false;
}

asio::awaitable<void> delayed_reauth(std::shared_ptr<HostConn> host, std::chrono::milliseconds delay,
                                     std::shared_ptr<sync::Clock> clock) {
  const bool due = co_await clock->sleep_for(delay);
  if (!due) co_return;
  HostCommand reauth{HostCommand::Reauth{}};
  send_command(*host, std::move(reauth));
}

std::shared_ptr<sync::Clock> guild_clock_handle(const Core& core) {
  return core.config.clock ? core.config.clock : sync::steady_clock();
}

asio::awaitable<void> on_account_change(std::shared_ptr<Core> core, AccountChange change) {
  switch (change) {
    case AccountChange::LoggedIn:
      co_await start(std::move(core));
      break;
    case AccountChange::LoggedOut:
      co_await stop(std::move(core));
      break;
    case AccountChange::ProfileChanged: {
      const auto ex = co_await asio::this_coro::executor;
      reidentify(core, ex);
      break;
    }
  }
}

}  // namespace core::guild
