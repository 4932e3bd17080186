// settings.get and app.status through api::dispatch on a warm core (the
// profile opened and restored by a first call), from 1 and from 8 concurrent
// callers on the runtime: requests per second, the p50/p99 latency of one
// call as its caller sees it and the process's CPU time per request. A real profile.db in a temporary folder, an
// in-memory credential store. BRINDLE_BENCH_THREADS sets the runtime's
// threads (4 by default).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "../bench_main.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/api/dispatch.hpp"
#include "core/core.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace core;
using view::CoreRequest;
namespace request = view::request;
using Clock = std::chrono::steady_clock;

unsigned runtime_threads() {
  const char* v = std::getenv("BRINDLE_BENCH_THREADS");
  return v ? static_cast<unsigned>(std::max(1, std::atoi(v))) : 4u;
}

struct Env {
  base::Runtime rt{runtime_threads()};
  platform::testing::TempDir tmp;
  std::shared_ptr<keystore::testing::MemoryStore> ks = std::make_shared<keystore::testing::MemoryStore>();
  CorePtr core;

  Env() {
    base::log::set_level(base::log::Level::warn);
    ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    OpenSteps steps = OpenSteps::standard();
    steps.open_keystore = [this](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return ks; };
    auto opened = Core::open(core_config(tmp / "data", "1.2.3"), steps);
    if (!opened) throw std::runtime_error("core did not open: " + to_string(opened.error()));
    core = std::move(*opened);
    // The first call opens and restores the profile; the measured ones find it open.
    auto first = asio::co_spawn(rt.executor(), api::dispatch(core, CoreRequest(std::in_place_type<request::AppStatus>)),
                                asio::use_future)
                     .get();
    if (!first) throw std::runtime_error("app.status failed: " + to_string(first.error()));
  }
  ~Env() {
    core.reset();
    rt.shutdown();
  }
};

Env& env() {
  static Env e;
  return e;
}

template <class Op>
asio::awaitable<void> caller(CorePtr core, int calls, std::vector<double>& latencies_ns) {
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    auto call = api::dispatch(core, CoreRequest(std::in_place_type<Op>));
    auto answer = co_await std::move(call);
    const auto t1 = Clock::now();
    if (!answer) throw std::runtime_error("dispatch failed: " + to_string(answer.error()));
    benchmark::DoNotOptimize(answer);
    latencies_ns.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
}

// CPU time of the whole process (every thread), user and system.
double process_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

// One iteration: every caller makes kCalls calls one after another, all
// callers at once; the iteration ends when the last caller is done.
template <class Op>
void BM_Dispatch(benchmark::State& state) {
  constexpr int kCalls = 100;
  const auto callers = static_cast<std::size_t>(state.range(0));
  auto& e = env();
  std::vector<std::vector<double>> lat(callers);
  for (auto& l : lat) l.reserve(static_cast<std::size_t>(kCalls) * 64);
  double wall_s = 0;
  double cpu_s = 0;
  std::int64_t requests = 0;
  for (auto _ : state) {
    std::vector<std::future<void>> done;
    const auto t0 = Clock::now();
    const double cpu0 = process_cpu_s();
    for (std::size_t c = 0; c < callers; ++c) {
      done.push_back(asio::co_spawn(e.rt.executor(), caller<Op>(e.core, kCalls, lat[c]), asio::use_future));
    }
    for (auto& f : done) f.get();
    wall_s += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu_s += process_cpu_s() - cpu0;
    requests += kCalls * static_cast<std::int64_t>(callers);
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  state.SetItemsProcessed(requests);
  state.counters["req_per_s"] = static_cast<double>(requests) / wall_s;
  state.counters["p50_us"] = percentile(all, 0.50) / 1000;
  state.counters["p99_us"] = percentile(all, 0.99) / 1000;
  state.counters["cpu_us_per_req"] = cpu_s * 1e6 / static_cast<double>(requests);
  state.counters["callers"] = static_cast<double>(callers);
}

// app.status once the crash-report question is answered: it no longer looks
// at the exclusion list under the process-wide lock.
template <class Op>
void BM_DispatchAnswered(benchmark::State& state) {
  auto& e = env();
  static const bool answered = [&] {
    auto req = CoreRequest::from_text(R"({"op":"system.wer_set","exclude":false})");
    auto set = asio::co_spawn(e.rt.executor(), api::dispatch(e.core, std::move(*req)), asio::use_future).get();
    if (!set) throw std::runtime_error("wer_set failed: " + to_string(set.error()));
    return true;
  }();
  benchmark::DoNotOptimize(answered);
  BM_Dispatch<Op>(state);
}

// Registered in this order: the question stays open until the answered ones run.
BENCHMARK(BM_Dispatch<request::SettingsGet>)->Name("settings.get")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatch<request::AppStatus>)->Name("app.status/question_open")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatch<request::SystemWerStatus>)->Name("system.wer_status/question_open")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchAnswered<request::AppStatus>)->Name("app.status/answered")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("runtime_threads", std::to_string(runtime_threads()));
  return bench::run_benchmarks<benchmark::ConsoleReporter>(argc, argv);
}
