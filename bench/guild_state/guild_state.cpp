// A guild host's state (20 guilds x 5,000 members x 50 voice states).
//
// Reads from 100 concurrent operations on the runtime, each taking what an
// operation takes: the shared snapshot, the guild session token, the user id,
// the guild.list answer values of every guild; and, as the yardstick of what the
// shared snapshots avoid, a whole copy of the state. ns per read and the
// bytes a read allocates (what it copies onto the heap).
//
// A state change (one member renamed) with no snapshot held, and with one
// held, as an index save holds it while it seals.
//
// The guild index save of 1, 5 and 20 such guilds into a real profile.db,
// and 50 updates spread over one second, each followed by a save, with the
// saves merged (index::schedule_save) and each one run (index::save).
//
// BRINDLE_BENCH_THREADS sets the runtime's threads (4 by default).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <optional>
#include <vector>

#include "../bench_main.hpp"
#include "../sample_guild.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/core.hpp"
#include "core/guild/host.hpp"
#include "core/guild/index.hpp"
#include "core/profile/db.hpp"

// ---- what each thread allocates, counted by the replaced operator new ----

namespace {
thread_local std::uint64_t t_allocated = 0;
}

void* operator new(std::size_t n) {
  t_allocated += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using namespace core;
using Clock = std::chrono::steady_clock;

constexpr int kGuilds = 20;
constexpr std::size_t kMembers = 5000;
const std::string kOrigin = "https://bench.example";

unsigned runtime_threads() {
  const char* v = std::getenv("BRINDLE_BENCH_THREADS");
  return v ? static_cast<unsigned>(std::max(1, std::atoi(v))) : 4u;
}

wire::GuildFull make_guild(int i) { return bench::numbered_guild(i, kMembers, 50); }

void ready(guild::HostConn& host, int guilds) {
  wire::gateway::Ready r;
  r.guild_session = base::SecretString("gs_bench_token");
  r.session_expires_at = 1'900'000'000;
  r.user_id = "0ME0000000000000000000000X";
  for (int i = 0; i < guilds; ++i) r.guilds.push_back(make_guild(i));
  guild::state_apply_ready(host, std::move(r));
}

// One member of the first guild renamed: what a member.update does to the state.
void rename_member(guild::HostConn& host, int n) {
  host.state.modify([n](guild::GuildState& s) {
    auto& m = s.guilds[0].members[static_cast<std::size_t>(n) % kMembers];
    m.display_name = "renamed " + std::to_string(n);
  });
}

// A core on a fresh folder with a real profile.db and a fixed storage key,
// and one host in its table.
struct Env : bench::BenchCore {
  base::Runtime rt{runtime_threads()};
  std::shared_ptr<profile::ProfileStore> store = open_store("p-bench");
  guild::HostPtr host;

  Env() {
    base::log::set_level(base::log::Level::warn);
    // Counts the saves that wrote: each one inserts the first guild's row once.
    auto counter = [](profile::Connection& c) -> profile::DbResult<void> {
      if (auto r = c.execute("CREATE TABLE bench_saves (n INTEGER NOT NULL)"); !r) return r;
      if (auto r = c.execute("INSERT INTO bench_saves VALUES (0)"); !r) return r;
      return c.execute("CREATE TRIGGER bench_count AFTER INSERT ON guild_index WHEN NEW.guild_id = '" +
                       make_guild(0).guild.id + "' BEGIN UPDATE bench_saves SET n = n + 1; END");
    };
    if (!run(store->pool().run(counter))) throw std::runtime_error("counter not made");
    host = guild::host_entry(*core, kOrigin, std::nullopt)->first;
  }
  ~Env() {
    host.reset();
    store.reset();
    core.reset();
    rt.shutdown();
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
    } else {
      auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> {
        std::optional<T> out;
        out.emplace(co_await std::move(a));
        co_return out;
      };
      return std::move(*asio::co_spawn(rt.executor(), wrap(std::move(aw)), asio::use_future).get());
    }
  }

  // One integer a query answers.
  std::int64_t scalar(std::string sql) {
    auto q = [&sql](profile::Connection& c) -> profile::DbResult<std::int64_t> {
      auto s = c.prepare(sql);
      if (!s) return std::unexpected(std::move(s.error()));
      if (auto more = s->step(); !more) return std::unexpected(std::move(more.error()));
      auto n = s->optional_int64(0);
      if (!n) return std::unexpected(std::move(n.error()));
      return n->value_or(0);
    };
    auto n = run(store->pool().run(q));
    if (!n) throw std::runtime_error("not read: " + sql);
    return *n;
  }
  std::int64_t saves() { return scalar("SELECT n FROM bench_saves"); }
  std::int64_t stored_bytes() { return scalar("SELECT coalesce(sum(length(sealed)), 0) FROM guild_index"); }
};

Env& env() {
  static Env e;
  return e;
}

// The host holding `guilds` guilds; a fresh ready only when the count changes.
void host_with(Env& e, int guilds) {
  static int current = -1;
  if (current == guilds) return;
  ready(*e.host, guilds);
  current = guilds;
}

// ---- reads ----

enum class Read { Snapshot, Token, UserId, GuildList, WholeCopy };

std::size_t read_once(const guild::HostConn& host, Read kind) {
  switch (kind) {
    case Read::Snapshot: {
      auto s = host.state.borrow();
      return s->guilds.size() + s->guilds.front().members.size();
    }
    case Read::Token: {
      auto token = host.state.read([](const guild::GuildState& s) { return s.guild_session; });
      return token ? token->size() : 0;
    }
    case Read::UserId: {
      auto id = host.state.read([](const guild::GuildState& s) { return s.user_id; });
      return id ? id->size() : 0;
    }
    case Read::GuildList: {
      auto s = host.state.borrow();
      json::Value::Array values;
      guild::append_guild_values(values, host, *s);
      return values.size();
    }
    case Read::WholeCopy: {
      guild::GuildState copy = *host.state.borrow();
      return copy.guilds.size();
    }
  }
  return 0;
}

struct ReadTally {
  std::atomic<std::uint64_t> ns{0}, bytes{0}, reads{0};
};

// One operation: `batches` batches of `per_batch` reads, letting the other
// operations run between batches.
asio::awaitable<void> reader(guild::HostPtr host, Read kind, int batches, int per_batch, ReadTally& tally) {
  std::uint64_t ns = 0, bytes = 0;
  for (int b = 0; b < batches; ++b) {
    const std::uint64_t a0 = t_allocated;
    const auto t0 = Clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < per_batch; ++i) sink += read_once(*host, kind);
    const auto t1 = Clock::now();
    bytes += t_allocated - a0;
    ns += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    benchmark::DoNotOptimize(sink);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  tally.ns += ns;
  tally.bytes += bytes;
  tally.reads += static_cast<std::uint64_t>(batches) * static_cast<std::uint64_t>(per_batch);
}

void BM_Read(benchmark::State& state, Read kind, int batches, int per_batch) {
  constexpr int kOperations = 100;
  auto& e = env();
  host_with(e, kGuilds);
  ReadTally tally;
  for (auto _ : state) {
    std::vector<std::future<void>> done;
    for (int i = 0; i < kOperations; ++i)
      done.push_back(asio::co_spawn(e.rt.executor(), reader(e.host, kind, batches, per_batch, tally), asio::use_future));
    for (auto& f : done) f.get();
  }
  const auto reads = static_cast<double>(tally.reads.load());
  state.SetItemsProcessed(static_cast<std::int64_t>(tally.reads.load()));
  state.counters["ns_per_read"] = static_cast<double>(tally.ns.load()) / reads;
  state.counters["bytes_per_read"] = static_cast<double>(tally.bytes.load()) / reads;
  state.counters["operations"] = kOperations;
}

BENCHMARK_CAPTURE(BM_Read, snapshot, Read::Snapshot, 10, 100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, token, Read::Token, 10, 100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, user_id, Read::UserId, 10, 100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, guild_list_views, Read::GuildList, 1, 1)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Read, whole_copy_yardstick, Read::WholeCopy, 1, 1)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- a change, with and without a snapshot held ----

void BM_RenameMember(benchmark::State& state) {
  auto& e = env();
  host_with(e, kGuilds);
  const bool held = state.range(0) != 0;
  std::uint64_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    std::shared_ptr<const guild::GuildState> snapshot;
    if (held) snapshot = e.host->state.borrow();
    const std::uint64_t a0 = t_allocated;
    rename_member(*e.host, n++);
    bytes += t_allocated - a0;
    state.PauseTiming();
    snapshot.reset();  // the copy it forced goes outside the timing
    state.ResumeTiming();
  }
  state.counters["bytes_per_change"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["snapshot_held"] = held ? 1 : 0;
}
BENCHMARK(BM_RenameMember)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- the guild index save ----

void BM_IndexSave(benchmark::State& state) {
  auto& e = env();
  const int guilds = static_cast<int>(state.range(0));
  host_with(e, guilds);
  for (auto _ : state) e.run(guild::index::save(e.core, kOrigin));
  const auto bytes = e.stored_bytes();
  state.counters["guilds"] = guilds;
  state.counters["stored_MiB"] = static_cast<double>(bytes) / (1024 * 1024);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_IndexSave)->Arg(1)->Arg(5)->Arg(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// 50 renames 20 ms apart, each followed by a save: merged (a save waiting
// for the lock takes the later changes) or each one run. Measured from the
// first change until the last change is stored.
asio::awaitable<void> updates(std::shared_ptr<Core> core, guild::HostPtr host, bool merged, int count,
                              std::vector<std::future<void>>& unmerged) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    timer.expires_at(start + std::chrono::milliseconds(20) * i);
    co_await timer.async_wait(asio::use_awaitable);
    rename_member(*host, i);
    if (merged) {
      guild::index::schedule_save(ex, core, kOrigin);
    } else {
      unmerged.push_back(asio::co_spawn(ex, guild::index::save(core, kOrigin), asio::use_future));
    }
  }
}

// Every merged save has taken the lock once the pending mark is gone; taking
// the lock after that waits for the last one.
asio::awaitable<void> merged_saves_done(std::shared_ptr<Core> core) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    {
      std::lock_guard l(core->guild_index_pending_mu);
      if (core->guild_index_pending.empty()) break;
    }
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto held = co_await core->guild_index_lock.lock();
}

void BM_FiftyUpdatesInOneSecond(benchmark::State& state) {
  constexpr int kUpdates = 50;
  auto& e = env();
  const int guilds = static_cast<int>(state.range(0));
  const bool merged = state.range(1) != 0;
  host_with(e, guilds);
  std::int64_t saves = 0;
  double behind_ms = 0;
  for (auto _ : state) {
    const auto before = e.saves();
    std::vector<std::future<void>> unmerged;
    e.run(updates(e.core, e.host, merged, kUpdates, unmerged));
    const auto last_change = Clock::now();
    if (merged) {
      e.run(merged_saves_done(e.core));
    } else {
      for (auto& f : unmerged) f.get();
    }
    behind_ms += std::chrono::duration<double, std::milli>(Clock::now() - last_change).count();
    saves += e.saves() - before;
  }
  const auto it = static_cast<double>(state.iterations());
  state.counters["guilds"] = guilds;
  state.counters["merged"] = merged ? 1 : 0;
  state.counters["saves_written"] = static_cast<double>(saves) / it;
  state.counters["last_stored_after_ms"] = behind_ms / it;
}
BENCHMARK(BM_FiftyUpdatesInOneSecond)
    ->Args({20, 1})->Args({20, 0})->Args({5, 1})->Args({5, 0})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("runtime_threads", std::to_string(runtime_threads()));
  return bench::run_benchmarks<benchmark::ConsoleReporter>(argc, argv);
}
