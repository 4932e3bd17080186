// Core events from the bus to the page: published, read by the forwarder,
// written as a "core-event" script and handed to the view (a view that only
// counts what it is given), beside the JSON writer alone writing the same
// events. Two events: a message as the gateway delivers it (about 700 bytes
// of JSON) and an upload's progress (about 80).
//
// Target: the forwarder's time per event at most 1.2 times the writer's.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/events.hpp"
#include "base/log.hpp"
#include "core/events/bus.hpp"
#include "core/events/events.hpp"

namespace {

namespace asio = boost::asio;
using core::events::CoreEvent;

// A view that takes every script and counts it.
class CountingShell : public app::shell::WebShell {
 public:
  app::shell::Window* window(std::string_view) override { return nullptr; }
  app::shell::ShellResult evaluate(std::string script) override {
    bytes_.fetch_add(script.size(), std::memory_order_relaxed);
    if (count_.fetch_add(1, std::memory_order_release) + 1 >= target_.load(std::memory_order_acquire)) {
      // The mutex is held for the notify so that it cannot fall between the waiter's check of
      // count_ and its going to sleep.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    return {};
  }
  // Work meant for the main thread runs inline on the calling thread, so no hop between threads
  // enters the timing.
  void post_to_main(std::function<void()> fn) override { fn(); }
  void call_on_main_and_wait(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  void exit(int) override {}

  // Blocks until the view has taken `n` scripts since it was made. count_ is never reset, so `n`
  // is a running total: 512 after the first batch, 1024 after the second.
  void wait_for(std::uint64_t n) {
    target_.store(n, std::memory_order_release);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_.load(std::memory_order_acquire) >= n; });
  }
  std::uint64_t count() const { return count_.load(); }

 private:
  // target_ starts at the largest value, so evaluate() skips the lock and the notify until
  // wait_for() sets a real target.
  std::atomic<std::uint64_t> count_{0}, bytes_{0}, target_{~0ull};
  std::mutex mu_;
  std::condition_variable cv_;
};

// The literal must stay valid JSON, since the parse result is dereferenced unchecked. Raw strings
// pass \" and \n on to the parser as JSON escapes, so the parsed content holds a quote and a
// newline that the writer has to escape again.
CoreEvent message_event() {
  auto doc = json::parse_content(
      R"({"t":"message.create","d":{"id":"100000000000001234","channel_id":"100000000000001025",)"
      R"("guild_id":"100000000000000001","author":{"user_id":"100000000000010007","handle":"ann@chat.example.org",)"
      R"("display_name":"Ann","avatar_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
      R"("content":"Here is the plan for Saturday: we meet at the station at nine, take the 9:20 train and walk )"
      R"(from the last stop. Bring water, a \"proper\" jacket and something to eat; the hut is closed.\nSee you!",)"
      R"("reply_to":null,"mentions":["100000000000010008"],"attachments":[],"pinned":false,)"
      R"("created_at":"2026-03-01T09:05:07Z","edited_at":null,"nonce":"01HQ3Z5R8M2N4P6Q8R0S2T4V6W"}})");
  return core::events::GuildEvent{"https://chat.example.org", std::move(*doc)};
}

const CoreEvent& sample(int which) {
  static const CoreEvent message = message_event();
  static const CoreEvent progress = core::events::upload_progress("01HQ3Z5R8M2N4P6Q8R0S2T4V6W", 524288, 1048576);
  return which == 0 ? message : progress;
}

// Under the bus's capacity, so that the forwarder never falls behind.
constexpr int kBatch = 512;

// Times the whole path: this thread publishes a batch, then sleeps until the forwarder's thread
// has handed all of it to the view. The receiver is subscribed before the first publish, so it
// sees the batch from its first event.
void BM_Forward(benchmark::State& state) {
  const auto ev = std::make_shared<const CoreEvent>(sample(static_cast<int>(state.range(0))));
  base::log::set_level(base::log::Level::error);
  CountingShell shell;
  asio::io_context io;
  auto bus = std::make_unique<core::events::EventBus>();
  asio::co_spawn(io, app::events::forward_core_events(shell, bus->subscribe()), asio::detached);
  std::thread forwarder([&] { io.run(); });
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) bus->publish(ev);
    sent += kBatch;
    shell.wait_for(sent);
  }
  // Closing the bus is what ends the forwarder's loop and lets io.run() return; joining first
  // would wait forever.
  bus.reset();
  forwarder.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  // A rate inverted is seconds per event, despite the name: 1,000,000 events in 0.5 s give 5e-7,
  // which Reporter turns into 500 ns.
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Real time, because the forwarding happens on another thread, which this thread's CPU time would
// leave out.
BENCHMARK(BM_Forward)->Arg(0)->Arg(1)->UseRealTime();

void BM_WriterAlone(benchmark::State& state) {
  const CoreEvent& ev = sample(static_cast<int>(state.range(0)));
  std::string out;
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // clear() keeps the capacity, so later rounds write into memory already allocated.
      out.clear();
      core::events::serialize(ev, out);
      benchmark::DoNotOptimize(out.data());
    }
    n += kBatch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriterAlone)->Arg(0)->Arg(1)->UseRealTime();

class Reporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // With repetitions, the median arrives after the single runs under the same run name and
      // overwrites their value.
      if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")) continue;
      auto it = r.counters.find("ns_per_event");
      if (it != r.counters.end()) ns_[r.run_name.str()] = it->second.value * 1e9;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* arg : {"0", "1"}) {
      // The keys must match the names the library builds: function, Arg value, then the suffix
      // UseRealTime adds.
      const double fwd = ns_[std::string("BM_Forward/") + arg + "/real_time"];
      const double wr = ns_[std::string("BM_WriterAlone/") + arg + "/real_time"];
      // operator[] yields 0 for a benchmark that was filtered out, so this also avoids dividing by
      // zero.
      if (wr <= 0) continue;
      // For example, 550 ns against 500 ns is a ratio of 1.10, met; 650 ns is 1.30, missed.
      std::printf("%s: forwarder %.0f ns/event, writer alone %.0f ns/event, ratio %.2f (target 1.2: %s)\n",
                  arg[0] == '0' ? "message event" : "upload progress", fwd, wr, fwd / wr, fwd / wr <= 1.2 ? "met" : "missed");
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so anything left over stops the program
  // before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
