// decode_frame, one received gateway frame per iteration: a typical
// message.create dispatch, and a ready carrying a guild of 10,000 members
// with `op` before `d` and with `d` before `op` (the payload is then skipped
// once before it is read). Beside each, simdjson's DOM parser over the same
// bytes as a yardstick; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <variant>

#include "core/wire/gateway.hpp"
#include "core/wire/sample.hpp"
#include "json/json.hpp"

#include "../bench_main.hpp"

#ifdef BRINDLE_HAVE_SIMDJSON
#include "../simdjson_dom.hpp"
#endif

namespace {

namespace gw = core::wire::gateway;

// Builds gateway frames as JSON text, then times how long decoding one takes. Each text is made
// once on first use and shared by reference, so building it stays outside the timed loop. The
// decode runs also check which operation came out, so a wrong or failed decode ends the run with
// an error instead of a figure. When simdjson is built in, its runs parse the same texts, and the
// reporter pairs the two by benchmark name.
std::string message_payload() { return json::to_json(core::wire::sample::typical_message()); }

const std::string& dispatch_frame() {
  static const std::string text =
      R"({"op":"dispatch","d":{"s":48213,"t":"message.create","d":)" + message_payload() + "}}";
  // The two closing braces end the inner `d` object, which holds `s` and `t`, and then the frame
  // itself.
  return text;
}

std::string ready_payload() {
  gw::Ready r;
  r.guild_session = base::SecretString("gs_4f1c2a9e0b7d46a38e15c2f9a0d3b6e7");
  r.session_expires_at = 1765879200;
  r.user_id = "01JH8Z4M3X6T2Q9R5B7C1D0E5J";
  r.guilds.push_back(core::wire::sample::guild_full(
      {.channels = 100, .roles = 30, .members = 10000, .voice_states = 50, .tricky = false}));
  r.notice.admin_readable = true;
  r.origin = "https://guild.example.org";
  r.proto = 1;
  r.min_client_proto = 1;
  return json::to_json(r);
}

const std::string& ready_op_first() {
  static const std::string text = R"({"op":"ready","d":)" + ready_payload() + "}";
  return text;
}
const std::string& ready_d_first() {
  // The same members as in ready_op_first in the other order: both wrappers add 19 characters, so
  // the two frames are equally long and their times compare directly.
  static const std::string text = R"({"d":)" + ready_payload() + R"(,"op":"ready"})";
  return text;
}

// `want_index` is the position of the expected alternative in the payload variant: 2 for the
// dispatch, 1 for the ready. Reordering that variant means changing the numbers passed below.
void decode(benchmark::State& state, const std::string& text, std::size_t want_index) {
  for (auto _ : state) {
    auto f = gw::decode_frame(text);
    // The order of the tests matters: `f` must hold a value before it is dereferenced, and a
    // ServerOp before std::get, which would throw otherwise.
    if (!f || !std::holds_alternative<gw::ServerOp>(*f) || std::get<gw::ServerOp>(*f).payload.index() != want_index) {
      state.SkipWithError(f ? "not the expected operation" : f.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

#ifdef BRINDLE_HAVE_SIMDJSON
void simdjson_dom(benchmark::State& state, const std::string& text) {
  if (!bench::simdjson_dom_each(state, text)) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
#endif

void BM_Dispatch_message(benchmark::State& s) { decode(s, dispatch_frame(), 2); }
void BM_Ready_op_first(benchmark::State& s) { decode(s, ready_op_first(), 1); }
void BM_Ready_d_first(benchmark::State& s) { decode(s, ready_d_first(), 1); }
BENCHMARK(BM_Dispatch_message)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Ready_op_first)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ready_d_first)->Unit(benchmark::kMillisecond);
#ifdef BRINDLE_HAVE_SIMDJSON
void BM_Dispatch_simdjson(benchmark::State& s) { simdjson_dom(s, dispatch_frame()); }
void BM_Ready_simdjson(benchmark::State& s) { simdjson_dom(s, ready_op_first()); }
BENCHMARK(BM_Dispatch_simdjson)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Ready_simdjson)->Unit(benchmark::kMillisecond);
#endif

// Prints the runs as usual, then ns per frame of each of ours beside the
// yardstick's over the same bytes.
class RatioReporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  void Finalize() override {
    ConsoleReporter::Finalize();
    // These texts must match the registered function names, since a row whose first name has no
    // figure is skipped silently.
    const std::pair<const char*, const char*> rows[] = {{"BM_Dispatch_message", "BM_Dispatch_simdjson"},
                                                        {"BM_Ready_op_first", "BM_Ready_simdjson"},
                                                        {"BM_Ready_d_first", "BM_Ready_simdjson"}};
    for (const auto& [ours, peer] : rows) {
      const Figure* o = figure(ours);
      if (!o) continue;
      const Figure* p = figure(peer);
      // Without a yardstick figure, as in a build without simdjson, the row still prints its own
      // time.
      if (!p) {
        std::printf("%-20s %14.0f ns/frame\n", ours, o->ns);
      } else {
        // A ratio above 1 means decode_frame is slower: 3000 ns against 1500 ns prints 2.00.
        std::printf("%-20s %14.0f ns/frame   simdjson DOM %14.0f ns   ratio %.2f\n", ours, o->ns, p->ns,
                    o->ns / p->ns);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks<RatioReporter>(argc, argv); }
