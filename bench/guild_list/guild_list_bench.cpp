// guild.list with 10 hosts x 20 guilds, through the dispatcher up to the
// answer the pages get: every host stale (in the host table without a ready
// since its reset, so its guilds come from the guild index: one query, 200
// rows unsealed and decoded), and the same hosts live (written from the
// states, no database). Guilds of 30 channels, 10 roles and 200 members, as
// a mid-sized community.
//
// BM_GuildListFirst is the first guild.list of a core whose ten hosts have
// just become ready (a fresh core each time, nothing read before it), its
// text as the pages get it, beside its earlier form (the tree, then its
// text) and beside
// BM_WholeCopy, one deep copy of those ten states (every guild, list and
// text), the yardstick of what the answer has to write out.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

#include "../bench_main.hpp"
#include "../sample_guild.hpp"
#include "base/runtime.hpp"
#include "core/api/dispatch.hpp"
#include "core/guild/index.hpp"
#include "core/guild/ops.hpp"
#include "json/record.hpp"

namespace {

using namespace core;
namespace asio = boost::asio;

constexpr int kHosts = 10;
constexpr int kGuilds = 20;

struct Rig : bench::BenchCore {
  base::Runtime rt{2};
  std::shared_ptr<profile::ProfileStore> store = open_store("p-1");

  template <class A>
  auto run(A a) {
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
  }

  explicit Rig(bool stale) {
    core->guilds_started.store(true);

    for (int h = 0; h < kHosts; ++h) {
      const std::string origin = "https://host" + std::to_string(h) + ".example";
      auto host = guild::host_entry(*core, origin, std::nullopt)->first;
      wire::gateway::Ready ready;
      ready.user_id = "0USER" + std::to_string(h);
      for (int g = 0; g < kGuilds; ++g) {
        auto full = wire::sample::guild_full({.channels = 30, .roles = 10, .members = 200, .voice_states = 5,
                                              .tricky = false});
        full.guild.id = "0G" + std::to_string(h) + "X" + std::to_string(100 + g);
        ready.guilds.push_back(std::move(full));
      }
      guild::state_apply_ready(*host, std::move(ready));
      run(guild::index::save(core, origin));
      if (stale) guild::state_reset(*host);
    }
  }
};

void run_list(benchmark::State& state, bool stale) {
  Rig rig(stale);
  std::size_t n = 0;
  for (auto _ : state) {
    auto answer = rig.run(api::dispatch(rig.core, view::CoreRequest{view::request::GuildList{}}));
    n = answer && answer->is_array() ? answer->as_array().size() : 0;
    benchmark::DoNotOptimize(answer);
  }
  if (n != static_cast<std::size_t>(kHosts * kGuilds)) state.SkipWithError("not every guild was listed");
  state.counters["guilds"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kHosts * kGuilds);
}

void BM_GuildListStale(benchmark::State& state) { run_list(state, true); }
void BM_GuildListLive(benchmark::State& state) { run_list(state, false); }

// The yardstick of the live list, its earlier form: every guild copied into
// a view first, the views then made the answer.
void BM_GuildListLiveViaViews(benchmark::State& state) {
  Rig rig(false);
  std::size_t n = 0;
  for (auto _ : state) {
    std::vector<view::GuildView> views;
    for (const auto& h : rig.core->hosts->handles()) {
      const auto s = h->state.borrow();
      for (const auto& g : s->guilds) views.push_back(guild::guild_view(*h, *s, g));
    }
    auto answer = view::answer_value(views);
    n = answer.as_array().size();
    benchmark::DoNotOptimize(answer);
  }
  if (n != static_cast<std::size_t>(kHosts * kGuilds)) state.SkipWithError("not every guild was listed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kHosts * kGuilds);
}

long page_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

// CPU time of every thread of the process, user and system, in ms.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         (static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

// The answer's text as the shell hands it to the pages, written straight
// from the states; with the page faults and the CPU time of the call (every
// thread's), and the slowest call of the run.
void BM_GuildListFirst(benchmark::State& state) {
  std::size_t bytes = 0;
  long faults = 0;
  double cpu = 0;
  double worst = 0;
  for (auto _ : state) {
    Rig rig(false);
    const long f0 = page_faults();
    const double c0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto text = rig.run(guild::list_text(rig.core));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(took);
    worst = std::max(worst, took * 1e3);
    cpu += cpu_ms() - c0;
    faults += page_faults() - f0;
    bytes = text.size();
    if (text == "[]") state.SkipWithError("no guild was listed");
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["faults"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["worst_ms"] = worst;
}

// The first call in its earlier form: the answer's tree from the
// dispatcher, then written as text.
void BM_GuildListFirstTree(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    Rig rig(false);
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = rig.run(api::dispatch(rig.core, view::CoreRequest{view::request::GuildList{}}));
    std::string text = answer ? json::to_json(*answer) : std::string();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    n = answer && answer->is_array() ? answer->as_array().size() : 0;
    benchmark::DoNotOptimize(text);
  }
  if (n != static_cast<std::size_t>(kHosts * kGuilds)) state.SkipWithError("not every guild was listed");
}

// The live part of the first call in its earlier form: every host's guilds
// written one host after another on the calling thread.
void BM_GuildListFirstOneThread(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    Rig rig(false);
    const auto t0 = std::chrono::steady_clock::now();
    json::Value::Array answer;
    for (const auto& h : rig.core->hosts->handles()) {
      const auto s = h->state.borrow();
      if (s->ready_once) guild::append_guild_values(answer, *h, *s);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    n = answer.size();
  }
  if (n != static_cast<std::size_t>(kHosts * kGuilds)) state.SkipWithError("not every guild was listed");
}

// The text written one host after another on the calling thread.
void BM_GuildListFirstTextOneThread(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    Rig rig(false);
    const auto t0 = std::chrono::steady_clock::now();
    std::string text;
    for (const auto& h : rig.core->hosts->handles()) {
      const auto s = h->state.borrow();
      if (s->ready_once) guild::append_guild_text(text, *h, *s);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    bytes = text.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Every guild of the ten states copied into plain vectors, texts and all.
void BM_WholeCopy(benchmark::State& state) {
  Rig rig(false);
  std::size_t members = 0;
  for (auto _ : state) {
    std::vector<std::vector<wire::Member>> copy;
    for (const auto& h : rig.core->hosts->handles()) {
      const auto s = h->state.borrow();
      for (const auto& g : s->guilds) {
        auto& into = copy.emplace_back();
        for (const auto& m : g.members) {
          wire::Member c;
          c.user_id = m.user_id.view();
          c.guild_id = m.guild_id.view();
          c.handle = m.handle.view();
          c.display_name = m.display_name.view();
          c.description_md = m.description_md.view();
          if (m.avatar_sha256) c.avatar_sha256 = base::SharedText(m.avatar_sha256->view());
          for (const auto& r : m.roles) c.roles.emplace_back(r.view());
          c.joined_at = m.joined_at;
          if (m.badge) c.badge = base::SharedText(m.badge->view());
          into.push_back(std::move(c));
        }
        benchmark::DoNotOptimize(g.channels.to_vector());
        benchmark::DoNotOptimize(g.roles.to_vector());
      }
    }
    members = 0;
    for (const auto& g : copy) members += g.size();
    benchmark::DoNotOptimize(copy);
  }
  state.counters["members"] = static_cast<double>(members);
}

BENCHMARK(BM_GuildListFirstTree)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_GuildListFirst)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_GuildListFirstTextOneThread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_GuildListFirstOneThread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_WholeCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuildListStale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuildListLive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuildListLiveViaViews)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// Each pair's wall times and ratio, named.
class Pairs : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [ours, peer] : {std::pair{"BM_GuildListLive", "BM_GuildListLiveViaViews"},
                                     std::pair{"BM_GuildListFirst", "BM_WholeCopy"},
                                     std::pair{"BM_GuildListFirstOneThread", "BM_WholeCopy"},
                                     std::pair{"BM_GuildListFirstTree", "BM_WholeCopy"},
                                     std::pair{"BM_GuildListFirst", "BM_GuildListFirstTree"}}) {
      const Figure* o = figure(ours);
      const Figure* p = figure(peer);
      if (!o || !p) continue;
      std::printf("%-20s %10.3f ms   %-26s %10.3f ms   ratio %.2f\n", ours, o->real_ns / 1e6, peer, p->real_ns / 1e6,
                  o->real_ns / p->real_ns);
    }
  }
};

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks<Pairs>(argc, argv); }
