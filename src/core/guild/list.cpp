// guild.list: what the host table holds live, then what the index last saw
// of the hosts that have no live list.
#include <algorithm>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/share_out.hpp"
#include "core/core.hpp"
#include "core/guild/access.hpp"
#include "core/guild/host.hpp"
#include "core/guild/known_hosts.hpp"
#include "core/guild/ops.hpp"
#include "json/record.hpp"
#include "json/sorted_text.hpp"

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

namespace {

// The live parts, one per host of the table in origin order (each written on
// the blocking pool, side by side), then the stored guilds of the hosts that
// have no live list. `Part` is a json::Value::Array or a std::string.
template <class Part>
struct Gathered {
  struct Host {
    bool live = false;
    Part part;
  };
  std::vector<Host> hosts;
  std::vector<StaleHost> stale;
  std::vector<IndexedGuild> stored;
};

template <class Part, class Write>
asio::awaitable<Gathered<Part>> gather(std::shared_ptr<Core> core, Write write) {
  Gathered<Part> out;
  // The table hands its handles out in origin order; each state is read on
  // its own, never under the table's lock, and its snapshot is let go once
  // its guilds are written (ten hosts of large guilds take tens of
  // milliseconds).
  const auto hosts = core->hosts->handles();
  out.hosts.resize(hosts.size());
  auto write_part = [&](std::size_t i) {
    const auto snapshot = hosts[i]->state.borrow();
    out.hosts[i].live = snapshot->ready_once;
    if (out.hosts[i].live) write(out.hosts[i].part, *hosts[i], *snapshot);
  };
  auto write_all = [&] { base::share_out(hosts.size(), write_part); };
  co_await base::run_blocking(write_all);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!out.hosts[i].live) out.stale.push_back(StaleHost{hosts[i]->origin, hosts[i]->pin.has_value()});
  }
  if (!live_allowed(*core)) co_return out;

  const auto known = co_await load_known_hosts(*core);
  for (const auto& k : known) {
    auto origin = parse_origin(k.origin);
    if (!origin) continue;
    const bool in_table = std::any_of(hosts.begin(), hosts.end(), [&](const HostPtr& h) { return h->origin == *origin; });
    const bool listed =
        std::any_of(out.stale.begin(), out.stale.end(), [&](const StaleHost& s) { return s.origin == *origin; });
    if (in_table || listed) continue;
    out.stale.push_back(StaleHost{std::move(*origin), k.pin.has_value()});
  }
  if (out.stale.empty()) co_return out;
  auto store = core->profile_store();
  if (!store) co_return out;

  auto stored = co_await index::load(std::move(store));
  if (!stored) {
    base::log::info("vellum_core::guild", "guild index unreadable: live guilds only",
                    {{"error", to_string(stored.error())}});
    co_return out;
  }
  out.stored = std::move(*stored);
  co_return out;
}

}  // namespace

asio::awaitable<json::Value> list(std::shared_ptr<Core> core) {
  auto got = co_await gather<json::Value::Array>(
      std::move(core), [](json::Value::Array& part, const HostConn& h, const GuildState& s) { append_guild_values(part, h, s); });
  json::Value::Array answer;
  std::size_t n = 0;
  for (const auto& h : got.hosts) n += h.part.size();
  answer.reserve(n);
  for (auto& h : got.hosts) {
    for (auto& v : h.part) answer.push_back(std::move(v));
  }
  append_stored(answer, got.stale, std::move(got.stored));
  co_return json::Value(std::move(answer));
}

asio::awaitable<std::string> list_text(std::shared_ptr<Core> core) {
  auto got = co_await gather<std::string>(
      std::move(core), [](std::string& part, const HostConn& h, const GuildState& s) { append_guild_text(part, h, s); });
  std::size_t n = 2;
  for (const auto& h : got.hosts) n += h.part.size();
  std::string answer;
  answer.reserve(n);
  answer += '[';
  for (const auto& h : got.hosts) {
    if (h.part.empty()) continue;
    if (answer.size() > 1) answer += ',';
    answer += h.part;
  }
  for (auto& g : got.stored) {
    const auto host =
        std::find_if(got.stale.begin(), got.stale.end(), [&](const StaleHost& s) { return s.origin == g.origin; });
    if (host == got.stale.end()) continue;
    if (answer.size() > 1) answer += ',';
    json::append_sorted_json(
        answer, view::GuildView{std::move(g.origin), host->pinned, std::move(g.user_id), std::move(g.full), true});
  }
  answer += ']';
  co_return answer;
}

}  // namespace core::guild
