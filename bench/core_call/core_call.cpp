// settings.get and app.status as a page sends them: through the command
// dispatcher (the argument decoded, the request dispatched, one log line
// written to the log file, the answer written as the page's JSON text),
// beside api::dispatch of the same request with its answer written as JSON.
// From 1 and 8 callers at once, each waiting for its answer before the next
// call; p50 and p99 of one call as its caller sees it.
//
// Target: the shell's share (its p50 minus the direct p50) at most 30 % of
// the direct call's p50.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "app/logs.hpp"
#include "app/testing/fake_web_shell.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/api/dispatch.hpp"
#include "core/core.hpp"
#include "json/writer.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The file sink alone: what a desktop start writes for each call.
struct FileSink : base::log::Sink {
  app::logs::FileLayer layer;
  void write(const base::log::Record& r) override { layer.on_record(r); }
};

struct Env {
  base::Runtime rt{4};
  platform::testing::TempDir tmp;
  std::shared_ptr<keystore::testing::MemoryStore> ks = std::make_shared<keystore::testing::MemoryStore>();
  std::shared_ptr<FileSink> sink = std::make_shared<FileSink>();
  core::CorePtr core;
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::unique_ptr<app::testing::FakeWebShell> shell;
  std::unique_ptr<app::commands::Commands> commands;

  Env() {
    ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    if (!sink->layer.open_files(tmp / "data")) throw std::runtime_error("no log file");
    base::log::set_sink(sink);
    base::log::set_level(base::log::Level::info);
    auto steps = core::OpenSteps::standard();
    steps.open_keystore = [this](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return ks; };
    auto opened = core::Core::open(core::core_config(tmp / "profile", "0.1.3"), steps);
    if (!opened) throw std::runtime_error("core did not open: " + to_string(opened.error()));
    core = std::move(*opened);
    state->core = core;
    state->executor = rt.executor();
    state->data_dir = tmp / "data";
    shell = std::make_unique<app::testing::FakeWebShell>(app::context::CommandTable(),
                                                          [](app::shell::IpcCall&) { return false; });
    commands = std::make_unique<app::commands::Commands>(*shell, state);
    // The first call opens and restores the profile; the measured ones find
    // it open. The crash-report question answered, app.status no longer
    // reads the exclusion list under its process-wide lock.
    direct(R"({"op":"app.status"})");
    direct(R"({"op":"system.wer_set","exclude":false})");
  }
  ~Env() {
    commands.reset();
    shell.reset();
    state.reset();
    core.reset();
    rt.shutdown();
    base::log::set_sink(nullptr);
  }

  std::string direct(std::string_view req_text) {
    auto req = core::view::CoreRequest::from_text(req_text);
    auto done = asio::co_spawn(
        rt.executor(),
        [c = core, r = std::move(*req)]() mutable -> asio::awaitable<std::string> {
          auto answer = co_await core::api::dispatch(c, std::move(r));
          if (!answer) co_return json::to_json(answer.error());
          std::string out;
          json::Writer w(out);
          json::write_tree(w, *answer);
          co_return out;
        },
        asio::use_future);
    return done.get();
  }

  std::string shell_call(const json::Value& args) {
    std::promise<std::string> answer;
    auto got = answer.get_future();
    app::shell::IpcCall call{"core_call", args, "main", std::string(app::shell::kAppOrigin),
                             app::shell::Resolver([&](std::string a) { answer.set_value(std::move(a)); })};
    if (!commands->invoke(call)) throw std::runtime_error("core_call not taken");
    return got.get();
  }
};

Env& env() {
  static Env e;
  return e;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

enum class Road { shell, direct };

void BM_Call(benchmark::State& state, Road road, std::string op) {
  constexpr int kCalls = 200;
  const auto callers = static_cast<std::size_t>(state.range(0));
  auto& e = env();
  const std::string req = R"({"op":")" + op + "\"}";
  const json::Value args = *json::parse_value(R"({"req":)" + req + "}");
  std::vector<std::vector<double>> lat(callers);
  std::int64_t calls = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < callers; ++c)
      threads.emplace_back([&, c] {
        for (int i = 0; i < kCalls; ++i) {
          const auto t0 = Clock::now();
          auto answer = road == Road::shell ? e.shell_call(args) : e.direct(req);
          const auto t1 = Clock::now();
          benchmark::DoNotOptimize(answer.data());
          lat[c].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
      });
    for (auto& t : threads) t.join();
    calls += kCalls * static_cast<std::int64_t>(callers);
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  state.SetItemsProcessed(calls);
  state.counters["p50_us"] = percentile(all, 0.50) / 1000;
  state.counters["p99_us"] = percentile(all, 0.99) / 1000;
}

void register_all() {
  for (const char* op : {"settings.get", "app.status"}) {
    for (auto road : {Road::direct, Road::shell}) {
      const std::string name = std::string(road == Road::shell ? "shell/" : "direct/") + op;
      benchmark::RegisterBenchmark(name.c_str(), BM_Call, road, std::string(op))
          ->Arg(1)
          ->Arg(8)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// Ends with the shell's share of each op's direct p50.
class Reporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")) continue;
      auto it = r.counters.find("p50_us");
      if (it != r.counters.end()) p50_[r.run_name.str()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* op : {"settings.get", "app.status"})
      for (int callers : {1, 8}) {
        const auto key = [&](const char* road) {
          return std::string(road) + op + "/" + std::to_string(callers) + "/real_time";
        };
        const double shell = p50_[key("shell/")], direct = p50_[key("direct/")];
        if (direct <= 0) continue;
        const double share = (shell - direct) / direct;
        std::printf("%-12s %d caller(s): direct p50 %.1f us, shell p50 %.1f us, shell's share %.0f %% (target 30 %%: %s)\n",
                    op, callers, direct, shell, share * 100, share <= 0.30 ? "met" : "missed");
      }
  }

 private:
  std::map<std::string, double> p50_;
};

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
