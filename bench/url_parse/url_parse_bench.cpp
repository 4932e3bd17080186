// ns per parse of a typical origin and of a 300-byte URL, ours beside Node's
// URL (one node run on the same inputs), with the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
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

// The same loop as the node script's: warm-up, then the mean of a timed run.
double ours_ns(const std::string& input, int iterations) {
  std::size_t sink = 0;
  for (int i = 0; i < iterations / 4; ++i) sink += proto::url::parse(input)->href().size();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) sink += proto::url::parse(input)->href().size();
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(sink);
  return ns / iterations;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }  // the inputs hold no quote

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  constexpr int kIterations = 1'000'000;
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
