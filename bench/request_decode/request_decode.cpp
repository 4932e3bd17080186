// Decoding a large message.send: time, and the peak resident memory that the
// decoding adds to the process beside the request text. The reference is a
// plain parse of the same text into a json::Content.
//
// The budget is 1.2 x the decoded attachment bytes plus the request text: the
// attachments must go straight from the text into their final buffers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "core/view/request.hpp"
#include "json/tree.hpp"

namespace {

constexpr std::size_t kFiles = 10;
constexpr std::size_t kFileBytes = 10 * 1000 * 1000;

// Resident and peak resident bytes of the process.
std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n + 1)) * 1024;
  }
  return 0;
}
// Starts a new peak at the current resident size.
bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

struct Fixture {
  std::size_t base_rss = 0;  // before the text exists
  std::string text;
  Fixture() {
    base_rss = status_bytes("VmRSS:");
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> file(kFileBytes);
    text = R"({"op":"message.send","guild":{"host":"https://g.example","guild_id":"01J0000000000000000000000G"},)"
           R"("channel_id":"01J0000000000000000000000C","content":"ten files","nonce":"n-1","attachments":[)";
    text.reserve(text.size() + kFiles * (base::b64url_encoded_size(kFileBytes) + 64) + 64);
    for (std::size_t i = 0; i < kFiles; ++i) {
      for (auto& b : file) b = static_cast<std::uint8_t>(rng());
      if (i) text += ',';
      text += R"({"name":"file-)" + std::to_string(i) + R"(.bin","bytes_b64":")";
      text += base::b64url_encode(file);
      text += "\"}";
    }
    text += "]}";
    text.shrink_to_fit();
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Result {
  double ms = 0;  // mean wall time of one decode
  double peak_mb = 0;
};
Result g_ours, g_content;

// Runs one decode per iteration and reports the peak the decoding added.
template <class Decode>
void run(benchmark::State& state, Result& result, Decode&& decode) {
  Fixture& f = fixture();
  const double text_mb = static_cast<double>(f.text.size()) / 1e6;
  const double decoded_mb = static_cast<double>(kFiles * kFileBytes) / 1e6;
  std::size_t peak = 0;
  bool measured = true;
  double total_ms = 0;
  for (auto _ : state) {
    measured = reset_peak() && measured;
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t kept = decode(f.text);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(kept);
    peak = std::max(peak, status_bytes("VmHWM:"));
  }
  if (!measured) state.SkipWithError("cannot reset the peak (/proc/self/clear_refs)");
  // What the process holds at its peak beyond what it held before the text.
  const double peak_mb = static_cast<double>(peak - f.base_rss) / 1e6;
  const double budget_mb = 1.2 * decoded_mb + text_mb;
  state.counters["text_MB"] = text_mb;
  state.counters["decoded_MB"] = decoded_mb;
  state.counters["peak_MB"] = peak_mb;
  state.counters["budget_MB"] = budget_mb;
  state.counters["peak_over_budget"] = peak_mb / budget_mb;
  result = {total_ms / static_cast<double>(state.iterations()), peak_mb};
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

void BM_CoreRequestFromText(benchmark::State& state) {
  run(state, g_ours, [](const std::string& text) {
    auto r = core::view::CoreRequest::from_text(text);
    if (!r) std::abort();
    std::size_t n = 0;
    for (const auto& a : std::get<core::view::request::MessageSend>(*r).attachments) n += a.bytes.bytes.size();
    if (n != kFiles * kFileBytes) std::abort();
    return n;
  });
}
void BM_ParseContent(benchmark::State& state) {
  run(state, g_content, [](const std::string& text) {
    auto c = json::parse_content(text);
    if (!c) std::abort();
    return c->members().size();
  });
}

BENCHMARK(BM_CoreRequestFromText)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ParseContent)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours.ms > 0 && g_content.ms > 0) {
    const double budget = 1.2 * static_cast<double>(kFiles * kFileBytes) / 1e6 +
                          static_cast<double>(fixture().text.size()) / 1e6;
    std::printf("request decode vs Content parse: time %.1f ms / %.1f ms = %.2f; peak %.0f MB / %.0f MB = %.2f\n",
                g_ours.ms, g_content.ms, g_ours.ms / g_content.ms, g_ours.peak_mb, g_content.peak_mb,
                g_ours.peak_mb / g_content.peak_mb);
    std::printf("request decode peak %.0f MB against a budget of %.0f MB (1.2 x decoded + text): %s\n",
                g_ours.peak_mb, budget, g_ours.peak_mb < budget ? "met" : "NOT met");
  }
  return 0;
}
