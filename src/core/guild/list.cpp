// guild.list: what the host table holds live, then what the index last saw
// of the hosts that have no live list.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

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

// The live snapshots, one per host of the table in origin order (null for a
// host without a live list), their output, then the stored guilds of the
// hosts that have no live list.
template <class Out>
struct Gathered {
  Out live;
  std::vector<StaleHost> stale;
  std::vector<IndexedGuild> stored;
};

using Snapshots = std::vector<std::shared_ptr<const GuildState>>;

// `write(out, hosts, snapshots)` runs on the blocking pool (ten hosts of
// large guilds take tens of milliseconds); each state is read on its own,
// never under the table's lock, and the snapshots are let go once written.
template <class Out, class Write>
asio::awaitable<Gathered<Out>> gather(std::shared_ptr<Core> core, Write write) {
  Gathered<Out> out;
  const auto hosts = core->hosts->handles();
  Snapshots live(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto snapshot = hosts[i]->state.borrow();
    if (snapshot->ready_once) live[i] = std::move(snapshot);
    else out.stale.push_back(StaleHost{hosts[i]->origin, hosts[i]->pin.has_value()});
  }
  auto write_all = [&] {
    write(out.live, hosts, live);
    live.clear();
  };
  co_await base::run_blocking(write_all);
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

// The answer of ten hosts of large guilds is megabytes of fresh memory, and
// on a loaded virtual machine a first touch costs tens of microseconds per
// small page: large pages are asked for under such room, and the pages about
// to be written are made in one call rather than one fault each.
void ask_large_pages(const char* b, const char* e) {
#ifdef __linux__
  const auto begin = reinterpret_cast<std::uintptr_t>(b);
  const auto end = reinterpret_cast<std::uintptr_t>(e);
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  if (end - begin >= 2 * kLarge) {
    const auto from = (begin + kLarge - 1) & ~(kLarge - 1);
    const auto to = end & ~(kLarge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
#else
  (void)b;
  (void)e;
#endif
}

// Only the pages that lie wholly inside [b, e), made writable: the pages at
// its ends may be another writer's, already written. Older kernels refuse
// the advice.
void populate_inside(const char* b, const char* e) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<std::uintptr_t>(b) + page - 1) & ~(page - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(e) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)b;
  (void)e;
#endif
}

// Readies a text's unwritten room, `bytes` of which are about to be written.
void ready_room(std::string& text, std::size_t bytes) {
  const char* begin = text.data() + text.size();
  const char* end = text.data() + text.capacity();
  ask_large_pages(begin, end);
  populate_inside(begin, begin + std::min(bytes, static_cast<std::size_t>(end - begin)));
}

// Room for the live guilds' text, from one guild written aside: its bytes
// per member scaled to every guild's members, with a margin. The text is
// then written once into room it never leaves, where growing by doubling
// would touch about twice the memory and copy it.
// Each host's share of it, in the hosts' order (0 for a host with no live list).
std::vector<std::size_t> live_text_estimates(const std::vector<HostPtr>& hosts, const Snapshots& live) {
  constexpr std::size_t kSlack = 8;  // members' worth of a guild's header and lists
  std::vector<std::size_t> out(hosts.size(), 0);
  double per_member = 0;
  bool sampled = false;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!live[i]) continue;
    std::size_t members = 0, guilds = 0;
    for (const auto& g : live[i]->guilds) {
      if (!sampled) {
        sampled = true;
        per_member = static_cast<double>(json::to_sorted_json(guild_view(*hosts[i], *live[i], g)).size()) /
                     static_cast<double>(g.members.size() + kSlack);
      }
      members += g.members.size();
      ++guilds;
    }
    if (guilds > 0)
      out[i] = static_cast<std::size_t>(per_member * static_cast<double>(members + guilds * kSlack) * 1.25) + (16 << 10);
  }
  return out;
}

}  // namespace

asio::awaitable<json::Value> list(std::shared_ptr<Core> core) {
  using Parts = std::vector<json::Value::Array>;
  auto got = co_await gather<Parts>(std::move(core), [](Parts& parts, const std::vector<HostPtr>& hosts, const Snapshots& live) {
    // Each host written side by side.
    parts.resize(hosts.size());
    auto write_part = [&](std::size_t i) {
      if (live[i]) append_guild_values(parts[i], *hosts[i], *live[i]);
    };
    base::share_out(hosts.size(), write_part);
  });
  json::Value::Array answer;
  std::size_t n = 0;
  for (const auto& part : got.live) n += part.size();
  answer.reserve(n);
  for (auto& part : got.live) {
    for (auto& v : part) answer.push_back(std::move(v));
  }
  append_stored(answer, got.stale, std::move(got.stored));
  co_return json::Value(std::move(answer));
}

asio::awaitable<std::string> list_text(std::shared_ptr<Core> core) {
  // The live guilds written host by host side by side, then copied into
  // the answer side by side; the stored guilds follow.
  auto got = co_await gather<std::string>(std::move(core), [](std::string& answer, const std::vector<HostPtr>& hosts,
                                                              const Snapshots& live) {
    // Each host's part written side by side (on a busy machine one thread
    // gets a fraction of a core, and ten hosts of large guilds are tens of
    // milliseconds of work), then joined: one copy of text already written.
    const auto room = live_text_estimates(hosts, live);
    std::vector<std::string> parts(hosts.size());
    auto write_part = [&](std::size_t i) {
      if (!live[i]) return;
      // A part of a megabyte or more gets room for two whole large pages:
      // only the pages of its estimate are made.
      constexpr std::size_t kLargeRoom = std::size_t{6} << 20;
      parts[i].reserve(room[i] >= (std::size_t{1} << 20) ? std::max(room[i] + 1, kLargeRoom) : room[i] + 1);
      ready_room(parts[i], room[i]);
      parts[i] += '[';
      append_guild_text(parts[i], *hosts[i], *live[i]);
    };
    base::share_out(hosts.size(), write_part);

    // Each part's place in the answer: '[' then the parts without their own
    // bracket, a comma before each but the first.
    std::vector<std::size_t> at(parts.size(), 0);
    std::size_t len = 1;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].size() <= 1) continue;
      if (len > 1) ++len;
      at[i] = len;
      len += parts[i].size() - 1;
    }
    // Room for the closing bracket too. The parts are copied in side by
    // side as well: one thread copying and first touching megabytes is the
    // longest wait of the call on a busy machine.
    answer.reserve(len + 1);
    ask_large_pages(answer.data(), answer.data() + answer.capacity());
    answer.resize_and_overwrite(len, [&](char* buf, std::size_t) noexcept {
      buf[0] = '[';
      auto copy_part = [&](std::size_t i) noexcept {
        if (parts[i].size() > 1) {
          char* to = buf + at[i];
          populate_inside(to - 1, to + parts[i].size() - 1);
          if (at[i] > 1) to[-1] = ',';
          std::memcpy(to, parts[i].data() + 1, parts[i].size() - 1);
        }
        std::string().swap(parts[i]);
      };
      try {
        base::share_out(parts.size(), copy_part);
      } catch (const std::bad_alloc&) {
        // No memory to share the work out (nothing was handed out then):
        // every part copied here.
        for (std::size_t i = 0; i < parts.size(); ++i) copy_part(i);
      }
      return len;
    });
  });
  std::string answer = std::move(got.live);
  if (answer.empty()) answer += '[';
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
