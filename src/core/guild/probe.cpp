/*
 * Finds out whether the account's own instance hosts communities and, if so, enters it as a guild
 * host and starts its task. The probe runs detached on its own strand: it resolves the account's
 * origin once, then tries after each wait in kProbeWaits. A failed health request leads to the
 * next try, while a missing community role or an outdated epoch ends the probe.
 */
#include "core/guild/probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "core/account/restore.hpp"
#include "core/guild/access.hpp"
#include "core/guild/host.hpp"
#include "core/guild/log_target.hpp"
#include "core/guild/seam.hpp"
#include "core/host/host.hpp"
#include "core/wire/instance.hpp"

namespace core::guild {

namespace asio = boost::asio;

asio::awaitable<void> probe_own_instance(WeakCore weak, std::uint64_t epoch) {
  std::string origin;
  std::shared_ptr<sync::Clock> clock;
  {
    CorePtr core = weak.lock();
    if (!core) co_return;
    auto me = co_await account::me(core);
    if (!me) co_return;
    auto normal = parse_origin(me->origin);
    if (!normal) co_return;
    origin = std::move(*normal);
    // The clock handle outlives this block, so the probe can sleep without holding the core.
    clock = guild_clock_handle(*core);
  }
  for (const auto wait : kProbeWaits) {
    // The core is not held while waiting.
    if (wait.count() != 0 && !co_await clock->sleep_for(wait)) co_return;
    CorePtr core = weak.lock();
    if (!core || !module_current(*core, epoch)) co_return;
    if (HostPtr known = find_host_conn(*core, origin)) {
      // Already a guild host: done once it has been ready, else its task is still trying.
      if (known->state.read([](const GuildState& s) { return s.ready_once; })) co_return;
      // A known host still uses up a try; the next round looks again.
      continue;
    }
    const host::HostTarget target{origin, std::nullopt, core->client};
    auto health = co_await host::get_json<wire::Healthz>(target, "/healthz", "instance-healthz");
    if (!health) {
      base::log::info(kGuildLogTarget, "own instance healthz failed: probed again",
                      {{"host", origin}, {"error", to_string(health.error())}});
      continue;
    }
    if (!health->has_role(wire::HostRole::Community)) {
      base::log::info(kGuildLogTarget, "own instance hosts no communities", {{"host", origin}});
      co_return;
    }
    // The module may have stopped or restarted during the health request, so the epoch is checked
    // again before the table changes.
    if (!module_current(*core, epoch)) co_return;
    auto entry = host_entry(*core, origin, std::nullopt);
    if (!entry) {
      base::log::info(kGuildLogTarget, "own instance not registered",
                      {{"host", origin}, {"error", to_string(entry.error())}});
      co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    if (co_await start_if_current(core, entry->first, epoch, ex)) {
      base::log::info(kGuildLogTarget, "own instance hosts communities: connected", {{"host", origin}});
    }
    co_return;
  }
}

void spawn_host_task(const asio::any_io_executor& ex, const CorePtr& core, std::uint64_t epoch) {
  // probe_own_instance takes a weak pointer, so the detached coroutine does not keep the core
  // alive through its waits.
  asio::co_spawn(asio::make_strand(ex), probe_own_instance(core, epoch), asio::detached);
}

}  // namespace core::guild
