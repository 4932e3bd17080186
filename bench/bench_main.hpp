#pragma once
// The main of a benchmark that ends with its peer's ratio: the registered
// benchmarks run through the given console reporter, which prints it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// A console reporter that also keeps, per benchmark function, its CPU and
// wall times in ns and its counters (the median's when repeated), for a Finalize that
// prints the ratios.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  explicit FigureReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")) continue;
      auto& f = figures_[r.run_name.function_name];
      f.ns = r.GetAdjustedCPUTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
             benchmark::GetTimeUnitMultiplier(r.time_unit);
      f.real_ns = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                  benchmark::GetTimeUnitMultiplier(r.time_unit);
      f.counters = r.counters;
    }
  }

 protected:
  struct Figure {
    double ns = 0;
    double real_ns = 0;
    benchmark::UserCounters counters;
  };
  const Figure* figure(const std::string& name) const {
    auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
  }
  // A counter's value, or nothing when the run or the counter is missing.
  const benchmark::Counter* counter(const std::string& name, const std::string& key) const {
    const Figure* f = figure(name);
    if (!f) return nullptr;
    auto it = f->counters.find(key);
    return it == f->counters.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Figure> figures_;
};

template <class Reporter, class... Args>
int run_benchmarks(int argc, char** argv, Args&&... args) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                            : benchmark::ConsoleReporter::OO_Tabular,
                    std::forward<Args>(args)...);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// Ours beside the yardstick, by wall time per iteration (for benchmarks
// whose work runs on other threads than the timing one).
struct WallPair {
  std::string ours;
  std::string peer;
};

// Ends the run with a line per pair: both wall times and their ratio.
class WallRatioReporter : public FigureReporter {
 public:
  WallRatioReporter(OutputOptions options, std::string peer_label, std::vector<WallPair> pairs)
      : FigureReporter(options), peer_label_(std::move(peer_label)), pairs_(std::move(pairs)) {}
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [ours, peer] : pairs_) {
      const Figure* o = figure(ours);
      const Figure* p = figure(peer);
      if (!o || !p) continue;
      std::printf("%-26s %12.3f ms   %s %12.3f ms   ratio %.2f\n", ours.c_str(), o->real_ns / 1e6,
                  peer_label_.c_str(), p->real_ns / 1e6, o->real_ns / p->real_ns);
    }
  }

 private:
  std::string peer_label_;
  std::vector<WallPair> pairs_;
};

}  // namespace bench
