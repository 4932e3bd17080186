// Decoding a realistic 2 MiB message list: our direct decoder into records
// beside simdjson's On-Demand API decoding into the same records under the
// same rules (required members present, no member twice, unknown members
// skipped, null for an absent optional, integers in their type's range),
// checked to give equal records; and our buffered tree beside simdjson's DOM
// parser over the same bytes. The run ends with the two ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../bench_main.hpp"
#include "core/wire/message.hpp"
#include "json/json.hpp"
#ifdef BRINDLE_HAVE_SIMDJSON
#include "ondemand.hpp"
#endif

#ifdef BRINDLE_HAVE_SIMDJSON
#include <simdjson.h>

#include "../simdjson_dom.hpp"
#endif

namespace bench {

using core::wire::Attachment;
using core::wire::Message;
using core::wire::MessageRef;

// A deterministic list of about 2,000 messages, 2 MiB, with attachments,
// mentions, replies, and members this build does not declare (skipped).
std::string make_message_list() {
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  // All random choices draw from this one state, captured by reference, so adding or moving a
  // single draw changes everything after it. The state must not start at zero, because shifts and
  // exclusive-ors would keep it there.
  auto rnd = [&]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Has the length and alphabet of a ULID but is random throughout, so these ids do not sort by
  // time.
  auto ulid = [&]() {
    static const char* alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string s(26, '0');
    for (auto& c : s) c = alphabet[rnd() % 32];
    return s;
  };
  // Some entries carry multi-byte UTF-8, and two carry real backslashes: the second-last of the
  // next line is the characters \"ok\". JSON has to escape those, so the decoders meet escapes in
  // the content as well as plain runs.
  const char* words[] = {"hello", "the", "build", "is", "green", "again", "see", "you", "at", "the", "meeting",
                         "caf\xC3\xA9", "na\xC3\xAFve", "\xE2\x9C\x93", "deploy", "tomorrow", "quote:", "\\\"ok\\\"",
                         "line\\nbreak", "review", "this", "patch", "please"};
  std::vector<std::string> users, channels;
  for (int i = 0; i < 40; ++i) users.push_back(ulid());
  for (int i = 0; i < 6; ++i) channels.push_back(ulid());
  std::string guild = ulid();
  std::string out = "[";
  int n = 0;
  // Tested before a message is added, so the list stops once it is within 2 KiB of 2 MiB, and the
  // last message may carry it somewhat past that point.
  while (out.size() < 2 * 1024 * 1024 - 2048) {
    Message m;
    m.id = ulid();
    m.channel_id = channels[rnd() % channels.size()];
    m.guild_id = guild;
    m.author_id = users[rnd() % users.size()];
    // From 3 to 162 words, so short and long contents are mixed.
    int nw = 3 + static_cast<int>(rnd() % 160);
    for (int w = 0; w < nw; ++w) {
      if (w) m.content += ' ';
      m.content += words[rnd() % (sizeof words / sizeof *words)];
    }
    m.created_at_ms = 1760000000000 + static_cast<std::int64_t>(rnd() % 100000000);
    if (rnd() % 5 == 0) m.edited_at_ms = m.created_at_ms + 60000;
    if (rnd() % 2 == 0) m.nonce = ulid();
    // About one message in four has attachments, between one and three of them.
    int na = rnd() % 4 == 0 ? 1 + static_cast<int>(rnd() % 3) : 0;
    for (int a = 0; a < na; ++a) {
      Attachment at;
      for (int k = 0; k < 64; ++k) at.sha256 += "0123456789abcdef"[rnd() % 16];
      bool image = rnd() % 2 == 0;
      at.mime = image ? "image/png" : "application/pdf";
      at.size = rnd() % 20000000;
      // Only images get dimensions; a PDF leaves both as they were.
      if (image) {
        at.w = 100 + static_cast<std::uint32_t>(rnd() % 3000);
        at.h = 100 + static_cast<std::uint32_t>(rnd() % 3000);
      }
      at.name = image ? "screenshot " + std::to_string(a) + ".png" : "report.pdf";
      m.attachments.push_back(std::move(at));
    }
    if (rnd() % 3 == 0) {
      // The list is optional and must exist before it is pushed to. A message without mentions
      // leaves it unset, which differs from an empty list.
      m.mentions.emplace();
      int k = 1 + static_cast<int>(rnd() % 3);
      for (int i = 0; i < k; ++i) m.mentions->push_back(users[rnd() % users.size()]);
    }
    if (rnd() % 4 == 0) m.reference = MessageRef{ulid(), users[rnd() % users.size()], "earlier words", false};
    if (rnd() % 50 == 0) {
      m.pinned_at_ms = m.created_at_ms + 1000;
      m.pinned_by = users[0];
    }
    std::string text = json::to_json(m);
    // Members a newer host may send: skipped unread.
    if (rnd() % 3 == 0) {
      // Drops the closing brace, and the appended text brings its own: {"id":"x"} becomes
      // {"id":"x","reactions":[...],"flags":0}. This needs an object with at least one member, or
      // the leading comma would make invalid JSON.
      text.pop_back();
      text += R"(,"reactions":[{"emoji":"\u2764","count":3,"me":false},{"emoji":"+1","count":1,"me":true}],"flags":0})";
    }
    // The old value of n is zero only for the first message, so commas fall between messages and
    // none comes before the first.
    if (n++) out += ',';
    out += text;
  }
  out += ']';
  return out;
}

const std::string& input() {
  // Built on the first call and kept, so the benchmarks share the same bytes. Each fetches it
  // before its loop, which keeps the building out of the timing.
  static const std::string text = make_message_list();
  return text;
}

void BM_DirectDecode(benchmark::State& state) {
  const std::string& text = input();
  std::size_t count = 0;
  for (auto _ : state) {
    auto r = json::from_json<std::vector<Message>>(text);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    count = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["messages"] = static_cast<double>(count);
}
BENCHMARK(BM_DirectDecode)->Unit(benchmark::kMillisecond);

void BM_ParseValue(benchmark::State& state) {
  const std::string& text = input();
  for (auto _ : state) {
    auto r = json::parse_content(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);

void BM_Skip(benchmark::State& state) {
  const std::string& text = input();
  for (auto _ : state) {
    // Made anew in each iteration so that every pass starts at the beginning of the text.
    json::Reader r(text);
    bool ok = r.skip_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Skip)->Unit(benchmark::kMillisecond);

#ifdef BRINDLE_HAVE_SIMDJSON
void BM_SimdjsonDom(benchmark::State& state) {
  const std::string& text = input();
  if (!bench::simdjson_dom_each(state, text)) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDom)->Unit(benchmark::kMillisecond);

void BM_SimdjsonOnDemandDecode(benchmark::State& state) {
  const std::string& text = input();
  if (!ondemand::usable()) {
    state.SkipWithError("the processor lacks the instructions simdjson's fast kernel was built for");
    return;
  }
  // simdjson may read past the end of its input and needs spare bytes there. This copy provides
  // them and is made outside the timing; the rate below still counts only the text's own size.
  simdjson::padded_string padded(text);
  ondemand::Decoder decoder;
  auto ours = json::from_json<std::vector<Message>>(text);
  auto theirs = decoder.decode(padded);
  // Checked once before the timing, so a ratio is not reported for decoders that give different
  // records. Both results are tested for failure before either is dereferenced.
  if (!ours || !theirs || *ours != *theirs) {
    state.SkipWithError("the two decoders disagree");
    return;
  }
  for (auto _ : state) {
    auto r = decoder.decode(padded);
    if (!r) {
      state.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["messages"] = static_cast<double>(theirs->size());
}
BENCHMARK(BM_SimdjsonOnDemandDecode)->Unit(benchmark::kMillisecond);
#endif

// Prints the runs as usual, then our time over the peer's for both pairs (CPU
// time: all of it is one thread's, and on a shared machine the wall clock
// also counts the turns of others).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  // Called as results come in, while Finalize comes after all of them. Failed runs and aggregates
  // such as means are not stored; with repetitions the last one stored stands.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type != Run::RT_Aggregate)
        time_[r.run_name.function_name] = r.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [ours, theirs] : {std::pair{"BM_DirectDecode", "BM_SimdjsonOnDemandDecode"},
                                       std::pair{"BM_ParseValue", "BM_SimdjsonDom"}}) {
      const auto o = time_.find(ours), t = time_.find(theirs);
      // A missing side, as in a build without simdjson, a filtered run or a skipped benchmark,
      // leaves its pair out.
      if (o == time_.end() || t == time_.end()) continue;
      // The times are in the unit each benchmark was registered with, so the printed "ms" holds
      // only while all four use kMillisecond. Below 1 means ours is faster: 3 ms against 4 ms
      // prints 0.75.
      std::printf("%-16s %8.3f ms CPU  %-26s %8.3f ms CPU  ours/theirs %.2f\n", ours, o->second, theirs, t->second,
                  o->second / t->second);
    }
  }

 private:
  // Keyed by the bare function name, without any arguments or suffixes, which is what the pairs in
  // Finalize look up.
  std::map<std::string, double> time_;
};

}  // namespace bench

int main(int argc, char** argv) { return bench::run_benchmarks<bench::RatioReporter>(argc, argv); }
