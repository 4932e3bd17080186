// The host access road of every REST operation: 100 operations at once ask
// for the target of one ready host whose state holds 20 guilds of 5,000
// members and 50 voice states each. Only the guild session leaves the state,
// so a writer changing the state meanwhile (as the gateway does at every
// event) never has to copy it. The second form runs such a writer beside.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "../sample_guild.hpp"
#include "base/runtime.hpp"
#include "core/guild/access.hpp"
#include "core/guild/task.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using namespace core;
namespace asio = boost::asio;

constexpr int kGuilds = 20;
constexpr int kConcurrent = 100;

struct Rig {
  platform::testing::TempDir tmp;
  std::shared_ptr<keystore::testing::MemoryStore> store = std::make_shared<keystore::testing::MemoryStore>();
  base::Runtime rt{4};
  CorePtr core;
  guild::HostPtr host;
  std::string origin = "https://bench.example";

  Rig() {
    OpenSteps steps = OpenSteps::standard();
    steps.update_keys = [] { return std::vector<update::VerifyingKey>{update::VerifyingKey{}}; };
    steps.open_keystore = [this](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return store; };
    core = *Core::open(core_config(tmp / "profile", "0.1.3"), steps);
    host = guild::host_entry(*core, origin, std::nullopt)->first;
    std::vector<wire::GuildFull> guilds;
    for (int i = 0; i < kGuilds; ++i) guilds.push_back(bench::numbered_guild(i, 5000, 50));
    host->state.modify([&](guild::GuildState& s) {
      s.guilds = std::move(guilds);
      s.user_id = "0ME0000000000000000000000X";
      s.guild_session = std::make_shared<const base::SecretString>("gs_bench_session_token_0123456789");
      s.state = api::HostConnState::Ready;
    });
    // A task that only waits for its queue to close stands for the gateway.
    guild::start_task(*host, asio::make_strand(rt.executor()), [](guild::CommandReceiver rx) -> asio::awaitable<void> {
      while (co_await rx.recv()) {
      }
    });
  }
  ~Rig() {
    host->state.modify([](guild::GuildState&) {});
    guild::send_command(*host, guild::HostCommand{guild::HostCommand::Stop{}});
    core.reset();
    rt.shutdown();
  }

  // 100 operations spawned at once; gives how many got their target.
  int burst() {
    std::atomic<int> left{kConcurrent};
    std::atomic<int> ok{0};
    std::promise<void> all;
    auto one = [](CorePtr c, std::string o, std::atomic<int>& left, std::atomic<int>& ok,
                  std::promise<void>& all) -> asio::awaitable<void> {
      auto target = co_await guild::host_request(c, o);
      if (target) ok.fetch_add(1);
      if (left.fetch_sub(1) == 1) all.set_value();
    };
    for (int i = 0; i < kConcurrent; ++i) {
      asio::co_spawn(asio::make_strand(rt.executor()), one(core, origin, left, ok, all), asio::detached);
    }
    all.get_future().wait();
    return ok.load();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_HostRequest100(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    if (r.burst() != kConcurrent) state.SkipWithError("an operation failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kConcurrent);
}
BENCHMARK(BM_HostRequest100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with the gateway's writes: one small change of the state after another.
void BM_HostRequest100WhileTheStateChanges(benchmark::State& state) {
  auto& r = rig();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> writes{0};
  std::thread writer([&] {
    while (!stop.load()) {
      r.host->state.modify([](guild::GuildState& s) { s.rtt_ms = s.rtt_ms.value_or(0) + 1; });
      writes.fetch_add(1);
    }
  });
  for (auto _ : state) {
    if (r.burst() != kConcurrent) state.SkipWithError("an operation failed");
  }
  stop.store(true);
  writer.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kConcurrent);
  state.counters["state_writes"] = static_cast<double>(writes.load());
}
BENCHMARK(BM_HostRequest100WhileTheStateChanges)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
