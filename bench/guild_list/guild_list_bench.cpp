// guild.list with 10 hosts x 20 guilds: every host stale (in the host table
// without a ready since its reset, so its guilds come from the guild index:
// one query, 200 rows unsealed and decoded), and the same hosts live (the
// states copied out, no database). Guilds of 30 channels, 10 roles and 200
// members, as a mid-sized community.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "core/core.hpp"
#include "core/guild/host.hpp"
#include "core/guild/index.hpp"
#include "core/guild/ops.hpp"
#include "core/profile/db.hpp"
#include "core/profile/seal.hpp"
#include "core/profile/store.hpp"
#include "core/profile/test_util.hpp"
#include "core/wire/sample.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using namespace core;
namespace asio = boost::asio;

constexpr int kHosts = 10;
constexpr int kGuilds = 20;

struct Rig {
  platform::testing::TempDir tmp;
  std::shared_ptr<keystore::testing::MemoryStore> keys = std::make_shared<keystore::testing::MemoryStore>();
  base::Runtime rt{2};
  CorePtr core;
  std::shared_ptr<profile::ProfileStore> store;

  template <class A>
  auto run(A a) {
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
  }

  explicit Rig(bool stale) {
    OpenSteps steps = OpenSteps::standard();
    steps.update_keys = [] { return std::vector<update::VerifyingKey>{update::VerifyingKey{}}; };
    steps.open_keystore = [this](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return keys; };
    core = *Core::open(core_config(tmp / "profile", "0.1.3"), steps);
    auto pool = profile::testing::run_sync(profile::open_db(core->profile.dir));
    base::SecretBytes key(profile::kStorageKeyBytes);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i);
    store = profile::ProfileStore::new_shared("p-1", *pool, std::move(key));
    (void)core->profile.store.set(store);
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
    auto views = rig.run(guild::list(rig.core));
    n = views.size();
    benchmark::DoNotOptimize(views);
  }
  if (n != static_cast<std::size_t>(kHosts * kGuilds)) state.SkipWithError("not every guild was listed");
  state.counters["guilds"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kHosts * kGuilds);
}

void BM_GuildListStale(benchmark::State& state) { run_list(state, true); }
void BM_GuildListLive(benchmark::State& state) { run_list(state, false); }

BENCHMARK(BM_GuildListStale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuildListLive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
