// ns per parse of a typical origin and of a 300-byte URL, ours beside Node's
// URL (one node run on the same inputs), with the ratio.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "proto/url.hpp"

namespace {

const std::string kOrigin = "https://chat.example.org";

std::string long_url() {
  std::string u =
      "https://chat.example.org:8443/guild/v1/channels/01HZX3K9Q4W7E2R5T8Y1U6I0OP/messages/search"
      "?before=01HZX3K9Q4W7E2R5T8Y1U6I0OP&after=01HZX3K9Q4W7E2R5T8Y1U6I0OA&limit=50&author=alice"
      "&q=hello%20world%20and%20more&sort=desc&include=attachments,reactions,embeds";
  u += "#msg-";
  while (u.size() < 300) u += 'x';
  return u;
}
const std::string kLong = long_url();

void BM_ParseOrigin(benchmark::State& state) {
  for (auto _ : state) {
    auto u = proto::url::parse(kOrigin);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_ParseOrigin);

void BM_Parse300ByteUrl(benchmark::State& state) {
  for (auto _ : state) {
    auto u = proto::url::parse(kLong);
    benchmark::DoNotOptimize(u);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLong.size()));
}
BENCHMARK(BM_Parse300ByteUrl);

double cpu_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The same loop as the node script's: a warm-up, then the best of five
// rounds in CPU time (the machine may be shared, so wall time would wander).
double ours_ns(const std::string& input, int iterations) {
  std::size_t sink = 0;
  for (int i = 0; i < iterations / 4; ++i) sink += proto::url::parse(input)->href().size();
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const double t0 = cpu_ns();
    for (int i = 0; i < iterations; ++i) sink += proto::url::parse(input)->href().size();
    best = std::min(best, (cpu_ns() - t0) / iterations);
  }
  benchmark::DoNotOptimize(sink);
  return best;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }  // the inputs hold no quote

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  constexpr int kIterations = 500'000;
  const std::vector<std::pair<const char*, const std::string*>> inputs = {{"origin", &kOrigin}, {"300-byte URL", &kLong}};
  std::string cmd = "node " + std::string(BRINDLE_SOURCE_DIR) + "/bench/url_parse/node_url.js " +
                    std::to_string(kIterations);
  for (const auto& [name, input] : inputs) cmd += " " + quoted(*input);
  std::vector<double> node;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    for (double v; std::fscanf(p, "%lf", &v) == 1;) node.push_back(v);
    ::pclose(p);
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const double ours = ours_ns(*inputs[i].second, kIterations);
    if (i < node.size())
      std::printf("%-14s ours %7.1f ns/parse  node URL %7.1f ns/parse  ratio (node/ours) %.2f\n", inputs[i].first, ours,
                  node[i], node[i] / ours);
    else
      std::printf("%-14s ours %7.1f ns/parse  node URL: not run (node missing)\n", inputs[i].first, ours);
  }
  return 0;
}
