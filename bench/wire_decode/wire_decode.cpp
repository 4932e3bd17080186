// Decoding the guild wire records: a GuildFull of 10,000 members and 500
// channels, and one typical message, straight from the text and through the
// buffered tree (the gateway's road), beside simdjson's DOM parser over the
// same bytes. Each run reports MB/s and the heap allocations per decode.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "core/wire/guild.hpp"
#include "core/wire/message.hpp"
#include "core/wire/sample.hpp"
#include "json/json.hpp"

#include "../bench_main.hpp"

#ifdef BRINDLE_HAVE_SIMDJSON
#include "../simdjson_dom.hpp"
#endif

// Every allocation of the process is counted, so that a run can tell how many
// its loop made.
namespace {
// Relaxed order is enough, since the benchmarks only take differences of this total and no other
// data is published through it.
std::atomic<std::uint64_t> g_allocs{0};
void* counted(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken here for lack of memory, so a request for 0
  // bytes asks for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* counted_aligned(std::size_t n, std::align_val_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  std::size_t al = static_cast<std::size_t>(a);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at alignment 64 become (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
// Blocks from malloc and aligned_alloc both go back through free, so every form of delete can
// ignore the size and alignment it is given. A change of allocator in the new operators has to be
// matched in all of these.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using core::wire::GuildFull;
using core::wire::Message;

// Built on the first call and kept. Callers pass it as an argument, so the sample is made before
// direct() or buffered() reads g_allocs, and its allocations stay out of the figures.
const std::string& guild_text() {
  static const std::string text = json::to_json(core::wire::sample::guild_full(
      {.channels = 500, .roles = 60, .members = 10000, .voice_states = 200, .tricky = false}));
  return text;
}

const std::string& message_text() {
  static const std::string text = json::to_json(core::wire::sample::typical_message());
  return text;
}

// kAvgIterations divides by the iteration count, so 3,000 allocations over 10 iterations show as
// 300 per decode. SetBytesProcessed yields the bytes_per_second counter that RatioReporter looks
// up.
void finish(benchmark::State& state, const std::string& text, std::uint64_t allocs) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(text.size());
}

template <class T>
void direct(benchmark::State& state, const std::string& text) {
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = json::from_json<T>(text);
    if (!r) {
      // After SkipWithError the loop has to be left by hand; returning here also bypasses
      // finish(), so a failed decode reports no figures.
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  // The second count is read before finish() is entered, so the counters it adds to the state are
  // not charged to the decoder.
  finish(state, text, g_allocs.load() - before);
}

template <class T>
void buffered(benchmark::State& state, const std::string& text) {
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto c = json::parse_content(text);
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    // The tree is handed over as an rvalue, so its parts can be taken instead of copied. Both
    // stages sit inside the loop, so building the tree counts in the time and in the allocations.
    auto r = json::from_content<T>(std::move(*c));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  finish(state, text, g_allocs.load() - before);
}

#ifdef BRINDLE_HAVE_SIMDJSON
void simdjson_dom(benchmark::State& state, const std::string& text) {
  std::uint64_t before = g_allocs.load();
  if (!bench::simdjson_dom_each(state, text)) return;
  finish(state, text, g_allocs.load() - before);
}
#endif

void BM_GuildFull_direct(benchmark::State& s) { direct<GuildFull>(s, guild_text()); }
void BM_GuildFull_buffered(benchmark::State& s) { buffered<GuildFull>(s, guild_text()); }
void BM_Message_direct(benchmark::State& s) { direct<Message>(s, message_text()); }
void BM_Message_buffered(benchmark::State& s) { buffered<Message>(s, message_text()); }
// RatioReporter rebuilds these names from BM_, the record and the road, so a renamed function
// drops out of the ratio table without an error.
BENCHMARK(BM_GuildFull_direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuildFull_buffered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Message_direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Message_buffered)->Unit(benchmark::kMicrosecond);
#ifdef BRINDLE_HAVE_SIMDJSON
void BM_GuildFull_simdjson(benchmark::State& s) { simdjson_dom(s, guild_text()); }
void BM_Message_simdjson(benchmark::State& s) { simdjson_dom(s, message_text()); }
BENCHMARK(BM_GuildFull_simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Message_simdjson)->Unit(benchmark::kMicrosecond);
#endif

// Prints the runs as usual, then each of our roads against simdjson's DOM.
class RatioReporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* what : {"GuildFull", "Message"}) {
      const auto* peer = counter(std::string("BM_") + what + "_simdjson", "bytes_per_second");
      // No simdjson run, because it was not built in or was filtered out, means nothing to compare
      // with.
      if (!peer) continue;
      for (const char* road : {"direct", "buffered"}) {
        const auto* ours = counter(std::string("BM_") + what + "_" + road, "bytes_per_second");
        if (!ours) continue;
        const double o = *ours, p = *peer;
        // Above 1 means our road is faster: 400e6 against 1600e6 bytes/s prints 400.0, 1600.0 and
        // 0.250.
        std::printf("%-10s %-9s %8.1f MB/s   simdjson DOM %8.1f MB/s   ratio %.3f\n", what, road, o / 1e6, p / 1e6,
                    o / p);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks<RatioReporter>(argc, argv); }
