// guild.list: what the host table holds live, then what the index last saw
// of the hosts that have no live list.
#include <algorithm>

#include "base/log.hpp"
#include "core/core.hpp"
#include "core/guild/access.hpp"
#include "core/guild/host.hpp"
#include "core/guild/known_hosts.hpp"
#include "core/guild/ops.hpp"
#include "json/record.hpp"

namespace core::guild {

namespace asio = boost::asio;

void append_stored(json::Value::Array& answer, const std::vector<StaleHost>& stale, std::vector<IndexedGuild> stored) {
  // A stale host has no live entries, so a row it keeps is never shown twice.
  for (auto& g : stored) {
    const auto host = std::find_if(stale.begin(), stale.end(), [&](const StaleHost& s) { return s.origin == g.origin; });
    if (host == stale.end()) continue;
    answer.push_back(
        json::to_value(view::GuildView{std::move(g.origin), host->pinned, std::move(g.user_id), std::move(g.full), true}));
  }
}

asio::awaitable<json::Value> list(std::shared_ptr<Core> core) {
  json::Value::Array answer;
  std::vector<StaleHost> stale;
  // The table hands its handles out in origin order; each state is read on
  // its own, never under the table's lock, and its snapshot is let go before
  // anything waits.
  const auto hosts = core->hosts->handles();
  for (const auto& h : hosts) {
    auto snapshot = h->state.borrow();
    if (snapshot->ready_once) {
      append_guild_values(answer, *h, *snapshot);
    } else {
      stale.push_back(StaleHost{h->origin, h->pin.has_value()});
    }
  }
  if (!live_allowed(*core)) co_return json::Value(std::move(answer));

  const auto known = co_await load_known_hosts(*core);
  for (const auto& k : known) {
    auto origin = parse_origin(k.origin);
    if (!origin) continue;
    const bool in_table = std::any_of(hosts.begin(), hosts.end(), [&](const HostPtr& h) { return h->origin == *origin; });
    const bool listed = std::any_of(stale.begin(), stale.end(), [&](const StaleHost& s) { return s.origin == *origin; });
    if (in_table || listed) continue;
    stale.push_back(StaleHost{std::move(*origin), k.pin.has_value()});
  }
  if (stale.empty()) co_return json::Value(std::move(answer));
  auto store = core->profile_store();
  if (!store) co_return json::Value(std::move(answer));

  auto stored = co_await index::load(std::move(store));
  if (!stored) {
    base::log::info("vellum_core::guild", "guild index unreadable: live guilds only",
                    {{"error", to_string(stored.error())}});
    co_return json::Value(std::move(answer));
  }
  append_stored(answer, stale, std::move(*stored));
  co_return json::Value(std::move(answer));
}

}  // namespace core::guild
