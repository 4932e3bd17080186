// guild.list: what the host table holds live, then what the index last saw
// of the hosts that have no live list.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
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

// A run of one host's guilds written as one part of the answer's text.
struct Piece {
  std::size_t host = 0;
  std::vector<const wire::GuildFull*> guilds;
  std::size_t members = 0;
  std::size_t room = 0;  // bytes reckoned for its text
};

// The live guilds cut into pieces of about equal members, each within one
// host, in the answer's order: a few times more than the threads that write
// them, so that on a busy machine the threads that do get a core take the
// pieces left instead of every one waiting for the host one thread was put
// aside with. With room for each piece's text, from one guild written aside:
// its bytes per member scaled to the piece's members, with a margin. Each
// piece is then written once into room it never leaves, where growing by
// doubling would touch about twice the memory and copy it.
std::vector<Piece> live_pieces(const std::vector<HostPtr>& hosts, const Snapshots& live) {
  constexpr std::size_t kPieces = 48;
  constexpr std::size_t kSlack = 8;  // members' worth of a guild's header and lists
  std::size_t total = 0;
  for (std::size_t i = 0; i < hosts.size(); ++i)
    if (live[i])
      for (const auto& g : live[i]->guilds) total += g.members.size() + kSlack;
  const std::size_t cut = std::max<std::size_t>(1, total / kPieces);
  std::vector<Piece> out;
  double per_member = 0;
  bool sampled = false;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!live[i]) continue;
    Piece piece;
    piece.host = i;
    for (const auto& g : live[i]->guilds) {
      if (!sampled) {
        sampled = true;
        per_member = static_cast<double>(json::to_sorted_json(guild_view(*hosts[i], *live[i], g)).size()) /
                     static_cast<double>(g.members.size() + kSlack);
      }
      piece.guilds.push_back(&g);
      piece.members += g.members.size() + kSlack;
      if (piece.members >= cut) {
        out.push_back(std::move(piece));
        piece = Piece();
        piece.host = i;
      }
    }
    if (!piece.guilds.empty()) out.push_back(std::move(piece));
  }
  for (auto& p : out) p.room = static_cast<std::size_t>(per_member * static_cast<double>(p.members) * 1.25) + (16 << 10);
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
  // The live guilds written in pieces side by side, each copied into the
  // answer once those before it are; the stored guilds follow.
  auto got = co_await gather<std::string>(std::move(core), [](std::string& answer, const std::vector<HostPtr>& hosts,
                                                              const Snapshots& live) {
    // The pieces written side by side (on a busy machine one thread gets a
    // fraction of a core, and ten hosts of large guilds are tens of
    // milliseconds of work), each copied into the answer as soon as every
    // piece before it is written, by whoever finds it so: a second round of
    // helpers would wait for cores all over again on a busy machine.
    const auto pieces = live_pieces(hosts, live);
    const std::size_t n = pieces.size();
    std::size_t room = 2;
    for (const auto& p : pieces) room += p.room + 1;
    answer.reserve(room);
    ask_large_pages(answer.data(), answer.data() + answer.capacity());
    const std::size_t capacity = answer.capacity();

    std::vector<std::string> parts(n);
    // Each part's place in the answer: '[' then the parts without their own
    // bracket, a comma before each but the first. Placed in order up to the
    // first part not yet written, while they fit the room reckoned.
    std::mutex mu;
    std::vector<char> written(n, 0);
    std::vector<std::size_t> at(n, 0);
    std::size_t placed = 0;  // parts before it are placed
    std::size_t len = 1;
    bool full = false;  // the rest is copied after the join
    std::exception_ptr failed;
    answer.resize_and_overwrite(capacity, [&](char* buf, std::size_t) noexcept {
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
      auto write_part = [&](std::size_t i) {
        const Piece& p = pieces[i];
        // A part of a megabyte or more gets room for two whole large pages:
        // only the pages of its estimate are made.
        constexpr std::size_t kLargeRoom = std::size_t{6} << 20;
        parts[i].reserve(p.room >= (std::size_t{1} << 20) ? std::max(p.room + 1, kLargeRoom) : p.room + 1);
        ready_room(parts[i], p.room);
        parts[i] += '[';
        append_guild_text(parts[i], *hosts[p.host], *live[p.host], p.guilds);
        std::size_t from, to;
        {
          std::lock_guard lk(mu);
          written[i] = 1;
          from = placed;
          while (placed < n && written[placed] && !full) {
            const std::size_t size = parts[placed].size() - 1;
            if (size > 0) {
              const std::size_t comma = len > 1 ? 1 : 0;
              if (len + comma + size + 1 > capacity) {
                full = true;
                break;
              }
              at[placed] = len + comma;
              len += comma + size;
            }
            ++placed;
          }
          to = placed;
        }
        for (std::size_t k = from; k < to; ++k) copy_part(k);
      };
      try {
        base::share_out(n, write_part);
      } catch (...) {
        failed = std::current_exception();
      }
      return failed ? std::size_t{1} : len;
    });
    if (failed) std::rethrow_exception(failed);
    // Parts beyond the room reckoned (never with the margin it has).
    for (std::size_t i = placed; i < n; ++i) {
      if (parts[i].size() <= 1) continue;
      if (answer.size() > 1) answer += ',';
      answer.append(parts[i], 1);
    }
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
