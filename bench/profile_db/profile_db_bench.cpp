// meta_set and meta_get on a real profile.db (WAL, synchronous NORMAL) in a
// scratch folder, from 1 and from 4 concurrent tasks on a 4-thread runtime.
// Throughput is items_per_second (statements, all tasks together); latency
// counters are per statement, in microseconds, as a caller awaits it.
#include <benchmark/benchmark.h>

#include "base/runtime.hpp"
#include "core/profile/db.hpp"
#include "core/profile/meta.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace prof = core::profile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kOpsPerTask = 200;

struct Fixture {
  base::Runtime rt{4};
  std::filesystem::path dir;
  std::optional<prof::Pool> pool;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brindle-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto fut = asio::co_spawn(
        rt.executor(),
        [this]() -> asio::awaitable<bool> {
          auto p = co_await prof::open_db(dir);
          if (!p) co_return false;
          pool.emplace(std::move(*p));
          co_return true;
        },
        asio::use_future);
    if (!fut.get()) throw std::runtime_error("open_db failed");
  }
  ~Fixture() {
    pool.reset();
    rt.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

enum class Op { set, get };

// Runs `tasks` tasks of kOpsPerTask statements each; gives every statement's latency.
std::vector<double> round(Op op, int tasks) {
  auto& f = fixture();
  std::mutex mu;
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(tasks) * kOpsPerTask);
  std::atomic<int> left{tasks};
  std::promise<void> done;
  auto task = [&](int id) -> asio::awaitable<void> {
    const prof::Pool pool = *f.pool;
    const std::string key = "bench-" + std::to_string(id);
    prof::Bytes value(72, static_cast<std::uint8_t>(id));  // about a sealed record's size
    std::vector<double> mine;
    mine.reserve(kOpsPerTask);
    for (int i = 0; i < kOpsPerTask; ++i) {
      const auto t0 = Clock::now();
      bool ok;
      if (op == Op::set) {
        ok = (co_await prof::meta_set(pool, key, value)).has_value();
      } else {
        ok = (co_await prof::meta_get(pool, key)).has_value();
      }
      if (!ok) std::abort();
      mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    {
      std::lock_guard lk(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    }
    if (--left == 0) done.set_value();
  };
  for (int i = 0; i < tasks; ++i) asio::co_spawn(f.rt.executor(), task(i), asio::detached);
  done.get_future().wait();
  return lat;
}

void run(benchmark::State& state, Op op) {
  const int tasks = static_cast<int>(state.range(0));
  if (op == Op::get) round(Op::set, tasks);  // the keys exist
  std::vector<double> all;
  for (auto _ : state) {
    auto lat = round(op, tasks);
    all.insert(all.end(), lat.begin(), lat.end());
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
  double sum = 0;
  for (double v : all) sum += v;
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
  state.counters["lat_mean_us"] = sum / static_cast<double>(all.size());
  state.counters["lat_p50_us"] = pct(0.50);
  state.counters["lat_p99_us"] = pct(0.99);
}

void meta_set(benchmark::State& state) { run(state, Op::set); }
void meta_get(benchmark::State& state) { run(state, Op::get); }

}  // namespace

BENCHMARK(meta_set)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(meta_get)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
