// The log file's cost per line, from 1 and 8 threads, across rotations,
// beside two yardsticks writing the same finished lines to a file that
// rotates at the same size: one write(2) per line under a mutex (the floor
// of an unbuffered line log: what any log that loses nothing at a crash
// pays) and stdio's buffered stream (the ceiling: lines held in memory).
// Ours composes and scrubs each line as well. Then the value scrub alone on
// a 240-character value holding two addresses and a path.
//
// Target: ours at most 1.5 times the floor's time per line on one thread;
// the scrub at most 1 microsecond.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/logs.hpp"

namespace {

namespace fs = std::filesystem;
using base::log::Level;
using base::log::Record;

fs::path g_dir;
std::unique_ptr<app::logs::FileLayer> g_layer;

const Record& sample() {
  static const Record r{Level::info, "Brindle::commands", "core_call ok",
                        {{"op", "message.send"}, {"ms", 182}, {"host", "chat.example.org"}, {"code", "ok"}}};
  return r;
}
const std::string& sample_line() {
  static const std::string l = *app::logs::file_line(sample(), 1772355907);
  return l;
}

void fresh_dir() {
  g_dir = fs::temp_directory_path() / ("brindle-bench-log-" + std::to_string(::getpid()));
  fs::remove_all(g_dir);
  fs::create_directories(g_dir);
}

void setup_ours(const benchmark::State&) {
  fresh_dir();
  g_layer = std::make_unique<app::logs::FileLayer>();
  if (!g_layer->open_files(g_dir)) std::abort();
}
void teardown_ours(const benchmark::State&) {
  g_layer.reset();
  fs::remove_all(g_dir);
}

void BM_Ours(benchmark::State& state) {
  const Record& r = sample();
  for (auto _ : state) g_layer->on_record(r);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours)->Setup(setup_ours)->Teardown(teardown_ours)->Threads(1)->Threads(8)->UseRealTime();

// The yardsticks: the same line, the same rotation by rename at 1,000,000 bytes.
struct PlainFile {
  std::mutex mu;
  int fd = -1;
  std::FILE* f = nullptr;
  std::uint64_t written = 0;
  bool buffered = false;

  void open() {
    const auto p = g_dir / "plain.log";
    if (buffered) f = std::fopen(p.c_str(), "ae");
    else fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (!f && fd < 0) std::abort();
  }
  void close() {
    if (f) std::fclose(f);
    if (fd >= 0) ::close(fd);
    f = nullptr;
    fd = -1;
  }
  void rotate() {
    close();
    ::rename((g_dir / "plain.log").c_str(), (g_dir / "plain.1.log").c_str());
    open();
    written = 0;
  }
  void write(const std::string& line) {
    std::lock_guard lock(mu);
    if (written + line.size() > app::logs::kMaxFileBytes) rotate();
    if (buffered) std::fwrite(line.data(), 1, line.size(), f);
    else if (::write(fd, line.data(), line.size()) < 0) std::abort();
    written += line.size();
  }
};
std::unique_ptr<PlainFile> g_plain;

template <bool Buffered>
void setup_plain(const benchmark::State&) {
  fresh_dir();
  g_plain = std::make_unique<PlainFile>();
  g_plain->buffered = Buffered;
  g_plain->open();
}
void teardown_plain(const benchmark::State&) {
  g_plain->close();
  g_plain.reset();
  fs::remove_all(g_dir);
}

void BM_WriteFloor(benchmark::State& state) {
  const std::string line = sample_line() + "\r\n";
  for (auto _ : state) g_plain->write(line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFloor)->Setup(setup_plain<false>)->Teardown(teardown_plain)->Threads(1)->Threads(8)->UseRealTime();

void BM_StdioCeiling(benchmark::State& state) {
  const std::string line = sample_line() + "\r\n";
  for (auto _ : state) g_plain->write(line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdioCeiling)->Setup(setup_plain<true>)->Teardown(teardown_plain)->Threads(1)->Threads(8)->UseRealTime();

// Composing the line alone: what ours adds to the write.
void BM_ComposeLine(benchmark::State& state) {
  for (auto _ : state) {
    auto line = app::logs::file_line(sample(), 1772355907);
    benchmark::DoNotOptimize(line->data());
  }
}
BENCHMARK(BM_ComposeLine);

void BM_CleanValue(benchmark::State& state) {
  std::string v = "fetch failed for https://chat.example.org/api/v1/messages?before=123&token=abcdef then "
                  "retried via http://127.0.0.1:41234/relay/x?sig=zz and wrote /home/ann/Brindle/data/logs/x.tmp";
  v.resize(240, 'w');
  std::size_t n = 0;
  for (auto _ : state) {
    auto out = app::logs::clean_value(v);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["out_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_CleanValue);

// Prints the time per line of each writer and ours against the floor.
class Reporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // A repeated run counts by its median.
      if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")) continue;
      ns_[r.run_name.str()] = r.GetAdjustedRealTime();
      cpu_ns_[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int t : {1, 8}) {
      const auto key = [&](const char* f) { return std::string(f) + "/real_time/threads:" + std::to_string(t); };
      const double ours = ns_[key("BM_Ours")], floor = ns_[key("BM_WriteFloor")], ceil = ns_[key("BM_StdioCeiling")];
      if (ours == 0 || floor == 0) continue;
      // The runner gives the wall time per line of all the threads together.
      std::printf("%d thread(s): ours %.0f ns/line, write(2) floor %.0f ns/line, stdio %.0f ns/line; ours/floor %.2f%s\n",
                  t, ours, floor, ceil, ours / floor, t == 1 ? (ours / floor <= 1.5 ? " (target 1.5: met)" : " (target 1.5: missed)") : "");
    }
    // One thread's own work: its CPU time, which a busy machine does not stretch.
    if (double c = cpu_ns_["BM_CleanValue"]; c > 0)
      std::printf("clean_value on 240 characters: %.0f ns of CPU time, %.0f ns wall (target 1000 ns: %s)\n", c,
                  ns_["BM_CleanValue"], c <= 1000 ? "met" : "missed");
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, double> cpu_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
