// guild.list with 10 hosts x 20 guilds, through the dispatcher up to the
// answer the pages get: every host stale (in the host table without a ready
// since its reset, so its guilds come from the guild index: one query, 200
// rows unsealed and decoded), and the same hosts live (written from the
// states, no database). Guilds of 30 channels, 10 roles and 200 members, as
// a mid-sized community.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../bench_main.hpp"
#include "../sample_guild.hpp"
#include "base/runtime.hpp"
#include "core/api/dispatch.hpp"
#include "core/guild/index.hpp"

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

BENCHMARK(BM_GuildListStale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuildListLive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuildListLiveViaViews)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks<bench::WallRatioReporter>(
      argc, argv, "through copied views", std::vector<bench::WallPair>{{"BM_GuildListLive", "BM_GuildListLiveViaViews"}});
}
