#pragma once
// The main of a benchmark that ends with its peer's ratio: the registered
// benchmarks run through the given console reporter, which prints it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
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

template <class Reporter>
int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                            : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
