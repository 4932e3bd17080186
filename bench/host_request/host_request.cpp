// The host access road of every REST operation: 100 operations at once ask
// for the target of one ready host whose state holds 20 guilds of 5,000
// members and 50 voice states each. Only the guild session leaves the state,
// so a writer changing the state meanwhile (as the gateway does at every
// event) never has to copy it. The second form runs such a writer beside.
//
// The yardstick beside each: the same burst of 100 operations, spawned and
// counted alike, each copying the token out of a plain struct under a plain
// mutex (the same large guild list beside it), with no origin check, table
// look-up, task check or watch. The ratio is the price of our road.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "../bench_main.hpp"
#include "../sample_guild.hpp"
#include "base/runtime.hpp"
#include "core/guild/access.hpp"
#include "core/guild/task.hpp"

namespace {

using namespace core;
namespace asio = boost::asio;

constexpr int kGuilds = 20;
constexpr int kConcurrent = 100;

// The yardstick's host: the token and the same guilds in a plain struct behind a plain mutex.
struct PlainHost {
  std::mutex mu;
  std::string origin;
  std::vector<wire::GuildFull> guilds;
  std::optional<base::SecretString> token;
  std::uint32_t rtt_ms = 0;
};

struct Rig : bench::BenchCore {
  base::Runtime rt{4};
  std::string origin = "https://bench.example";
  guild::HostPtr host = large_host(origin, kGuilds, 5000, 50);
  PlainHost plain;

  Rig() {
    host->state.modify([&](guild::GuildState& s) {
      s.guild_session = std::make_shared<const base::SecretString>("gs_bench_session_token_0123456789");
      s.state = view::HostConnState::Ready;
    });
    const auto snapshot = host->state.borrow();
    plain.origin = origin;
    plain.guilds = snapshot->guilds.to_vector();
    plain.token = snapshot->guild_session->clone();
    // A task that waits for its Stop stands for the gateway.
    guild::start_task(*host, asio::make_strand(rt.executor()), [](guild::CommandReceiver rx) -> asio::awaitable<void> {
      while (auto command = co_await rx.recv()) {
        if (std::holds_alternative<guild::HostCommand::Stop>(command->cmd)) co_return;
      }
    });
  }
  ~Rig() {
    // The task ends, so the runtime's threads have no work left and join.
    guild::send_command(*host, guild::HostCommand{guild::HostCommand::Stop{}});
    core.reset();
    rt.shutdown();
  }

  // 100 operations spawned at once, each on its own strand, each running
  // `get` for its target; gives how many got one.
  template <class Get>
  int burst(Get get) {
    std::atomic<int> left{kConcurrent};
    std::atomic<int> ok{0};
    std::promise<void> all;
    auto one = [](Get get, std::atomic<int>& left, std::atomic<int>& ok,
                  std::promise<void>& all) -> asio::awaitable<void> {
      auto target = co_await get();
      if (target) ok.fetch_add(1);
      if (left.fetch_sub(1) == 1) all.set_value();
    };
    for (int i = 0; i < kConcurrent; ++i) {
      asio::co_spawn(asio::make_strand(rt.executor()), one(get, left, ok, all), asio::detached);
    }
    all.get_future().wait();
    return ok.load();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// Ours: host_request by the origin's text.
auto ours() {
  return [c = rig().core, o = rig().origin]() { return guild::host_request(c, o); };
}

// The yardstick: the token cloned under the mutex, into the same target.
asio::awaitable<std::expected<host::HostTarget, CoreError>> plain_target(CorePtr core) {
  PlainHost& h = rig().plain;
  std::optional<base::SecretString> token;
  {
    std::lock_guard l(h.mu);
    if (h.token) token = h.token->clone();
  }
  if (!token) co_return std::unexpected(CoreError::make(CoreErrorCode::NotLoggedIn));
  co_return host::HostTarget{h.origin, std::move(*token), core->client};
}

auto plain() {
  return [c = rig().core]() { return plain_target(c); };
}

template <class Get>
void run_bursts(benchmark::State& state, Get get) {
  for (auto _ : state) {
    if (rig().burst(get) != kConcurrent) state.SkipWithError("an operation failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kConcurrent);
}

// The same with the gateway's writes: one small change of the state after another.
template <class Get, class Write>
void run_bursts_while_writing(benchmark::State& state, Get get, Write write) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> writes{0};
  std::thread writer([&] {
    while (!stop.load()) {
      write();
      writes.fetch_add(1);
    }
  });
  run_bursts(state, get);
  stop.store(true);
  writer.join();
  state.counters["state_writes"] = static_cast<double>(writes.load());
}

void write_ours() {
  rig().host->state.modify([](guild::GuildState& s) { s.rtt_ms = s.rtt_ms.value_or(0) + 1; });
}
void write_plain() {
  PlainHost& h = rig().plain;
  std::lock_guard l(h.mu);
  ++h.rtt_ms;
}

void BM_HostRequest100(benchmark::State& state) { run_bursts(state, ours()); }
void BM_PlainMutex100(benchmark::State& state) { run_bursts(state, plain()); }
void BM_HostRequest100Writing(benchmark::State& state) { run_bursts_while_writing(state, ours(), write_ours); }
void BM_PlainMutex100Writing(benchmark::State& state) { run_bursts_while_writing(state, plain(), write_plain); }

BENCHMARK(BM_HostRequest100)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainMutex100)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HostRequest100Writing)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainMutex100Writing)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks<bench::WallRatioReporter>(
      argc, argv, "plain mutex",
      std::vector<bench::WallPair>{{"BM_HostRequest100", "BM_PlainMutex100"},
                                   {"BM_HostRequest100Writing", "BM_PlainMutex100Writing"}});
}
