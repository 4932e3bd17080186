// The gateway's event application: one dispatched event per iteration,
// mixed kinds, on a host holding 20 guilds of 5,000 members and 50 voice
// states each, with a watcher task that wakes at every change and reads the
// state, and a bus receiver so that guild.event is built and published.
// Then each of a member, message and voice event alone, with a reader's
// snapshot held and without (its yardstick), their p50 and p99, beside a
// fixed stretch of work as long as the shortest of them (the machine's own
// tail). Then one 8 MiB ready: decode_frame and the ready's state write,
// with the peak resident memory it took.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <thread>

#include "../bench_main.hpp"
#include "../sample_guild.hpp"
#include "core/events/events.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/wire/sample.hpp"
#include "json/record.hpp"

// ---- what each thread allocates, counted by the replaced operator new ----

namespace {
thread_local std::uint64_t t_allocs = 0;
}

void* operator new(std::size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace core;
namespace gw = core::wire::gateway;

constexpr int kGuilds = 20;

gw::WireGuildEvent event_of(const std::string& t, const std::string& d) {
  const std::string text = R"({"op":"dispatch","d":{"s":1,"t":")" + t + R"(","d":)" + d + "}}";
  auto op = gw::decode_server_op(text);
  if (!op) throw std::runtime_error(json::to_string(op.error()));
  return std::get<gw::Dispatch>(op->payload).event;
}

struct Rig : bench::BenchCore {
  guild::HostPtr host = large_host("https://bench.example", kGuilds, 5000, 50);
  std::vector<gw::WireGuildEvent> events;
  boost::asio::io_context io;
  std::thread watcher;
  std::atomic<std::uint64_t> wakes{0};
  std::optional<events::Receiver> bus;

  Rig() {
    const auto snap = host->state.borrow();
    for (int i = 0; i < 200; ++i) {
      const auto& g = snap->guilds[static_cast<std::size_t>(i % kGuilds)];
      const auto& ch = g.channels[static_cast<std::size_t>(i) % g.channels.size()];
      const auto& m = g.members[static_cast<std::size_t>(i * 7) % g.members.size()];
      const auto& v = g.voice_states[static_cast<std::size_t>(i) % g.voice_states.size()];
      std::string id = "1MSG" + std::string(21 - std::to_string(i).size(), '0') + std::to_string(i) + "X";
      wire::Message msg = wire::sample::typical_message();
      msg.id = id;
      msg.guild_id = g.guild.id;
      msg.channel_id = ch.id;
      switch (i % 5) {
        case 0:
        case 1: events.push_back(event_of("message.create", json::to_json(msg))); break;
        case 2: {
          auto vs = v;
          vs.self_mute = !vs.self_mute;
          events.push_back(event_of("voice.state", json::to_json(vs)));
          break;
        }
        case 3: {
          auto mm = m;
          mm.display_name = mm.display_name + "!";
          events.push_back(event_of("member.update", json::to_json(mm)));
          break;
        }
        default:
          events.push_back(event_of("typing.start", R"({"guild_id":")" + g.guild.id + R"(","channel_id":")" + ch.id +
                                                        R"(","user_id":")" + m.user_id + "\"}"));
      }
    }
    bus.emplace(core->bus.subscribe());
    // The watcher: wakes at each change, looks at the state, lets it go.
    auto rx = host->state.subscribe();
    auto loop = [](guild::StateReceiver rx, std::atomic<std::uint64_t>& n) -> boost::asio::awaitable<void> {
      while (co_await rx.changed()) {
        auto s = rx.borrow_and_update();
        benchmark::DoNotOptimize(s->guilds.size());
        ++n;
      }
    };
    boost::asio::co_spawn(io, loop(std::move(rx), wakes), boost::asio::detached);
    watcher = std::thread([this] {
      auto work = boost::asio::make_work_guard(io);
      io.run();
    });
  }
  ~Rig() {
    io.stop();
    watcher.join();
  }
};

Rig& mixed_rig() {
  static Rig rig;
  return rig;
}

void BM_ApplyMixedEvents(benchmark::State& state) {
  Rig& rig = mixed_rig();
  std::size_t i = 0;
  for (auto _ : state) {
    guild::conn::apply_dispatch(rig.io.get_executor(), rig.core, *rig.host, rig.events[i++ % rig.events.size()]);
    // The receiver drains what was published, as the forwarder would.
    while (std::holds_alternative<events::EventPtr>(rig.bus->try_recv())) {
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["wakes"] = static_cast<double>(rig.wakes.load());
}
BENCHMARK(BM_ApplyMixedEvents)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The pages' tree of the same mixed events, {"t","d"}: written straight
// into the tree, beside its earlier form (the payload written as text and
// the text read back) as the yardstick.
void BM_EventDoc(benchmark::State& state) {
  const auto& events = mixed_rig().events;
  const bool via_text = state.range(0) == 1;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& e = events[i++ % events.size()];
    if (via_text) {
      const std::string text = std::visit([](const auto& p) { return json::to_json(p); }, e.payload);
      auto d = json::parse_content(text);
      json::Content doc = json::Content::object();
      doc.set("t", json::Content(e.name()));
      doc.set("d", d ? std::move(*d) : json::Content());
      benchmark::DoNotOptimize(doc);
    } else {
      auto doc = events::guild_event_doc(e.name(), e.payload);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetLabel(via_text ? "via text (yardstick)" : "direct");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EventDoc)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond)->UseRealTime();

// One event of one kind at a time, on a host of `guilds` guilds of 5,000
// members: with a reader's snapshot of the state held across the event (so
// the change cannot be made in place) and without one (the yardstick: the
// same kind of event applied in place). The two alternate within one run,
// in turns of who goes first, so that the machine's load weighs on both
// alike. The first pairs warm the rig up and are not counted; an event
// during which the scheduler switched the thread out is left out of the
// tails (its time is another task's, not the event's) and counted apart.
// The p50 and p99 of each, and the page faults and allocations each took,
// go into `tails` for the table at the end.
enum class Kind { Member, Message, Voice };
constexpr const char* kind_name(Kind k) {
  return k == Kind::Member ? "member.update" : k == Kind::Message ? "message.create" : "voice.state";
}

struct Tail {
  double p50_us = 0;
  double p99_us = 0;
  double faults = 0;     // minor page faults per event
  double allocs = 0;     // operator new calls per event
  double switched = 0;   // share of the events the scheduler switched out
};
std::map<std::string, Tail>& tails() {
  static std::map<std::string, Tail> t;
  return t;
}
std::string tail_key(Kind k, int guilds, bool held) {
  return std::string(kind_name(k)) + "/" + std::to_string(guilds) + (held ? "/held" : "/in_place");
}

struct ThreadUsage {
  long faults = 0;
  long switches = 0;  // voluntary and involuntary
};
ThreadUsage thread_usage() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {u.ru_minflt + u.ru_majflt, u.ru_nvcsw + u.ru_nivcsw};
}

// What one applied event took.
struct Sample {
  double us = 0;
  long faults = 0;
  std::uint64_t allocs = 0;
  bool switched = false;
};

struct KindRig : bench::BenchCore {
  explicit KindRig(int guilds) : guilds(guilds), host(large_host("https://kind.example", guilds, 5000, 50)) {
    bus.emplace(core->bus.subscribe());
  }
  int guilds;
  guild::HostPtr host;
  boost::asio::io_context io;
  std::optional<events::Receiver> bus;
  std::uint64_t next_message = 0;

  // The i-th event of a kind, built from the current state (not timed).
  gw::WireGuildEvent event(Kind kind, std::size_t i) {
    namespace ev = gw::event;
    return host->state.read([&](const guild::GuildState& s) -> gw::WireGuildEvent {
      const auto& g = s.guilds[i % s.guilds.size()];
      switch (kind) {
        case Kind::Member: {
          wire::Member m = g.members[(i * 7919) % g.members.size()];
          m.display_name = "renamed " + std::to_string(i);
          return {gw::WireEventPayload(std::in_place_index<ev::MemberUpdate>, std::move(m))};
        }
        case Kind::Message: {
          wire::Message msg = wire::sample::typical_message();
          const std::string n = std::to_string(++next_message);
          msg.id = "2MSG" + std::string(21 - n.size(), '0') + n + "X";  // each one newer
          msg.guild_id = g.guild.id;
          msg.channel_id = g.channels[(i * 13) % g.channels.size()].id;
          return {gw::WireEventPayload(std::in_place_index<ev::MessageCreate>, std::move(msg))};
        }
        case Kind::Voice: {
          wire::VoiceState v = g.voice_states[(i * 17) % g.voice_states.size()];
          v.self_mute = !v.self_mute;
          return {gw::WireEventPayload(std::in_place_index<ev::VoiceStateChange>, std::move(v))};
        }
      }
      throw std::logic_error("kind");
    });
  }

  // One event applied, timed.
  Sample apply(Kind kind, std::size_t i, bool held) {
    auto event = this->event(kind, i);
    std::shared_ptr<const guild::GuildState> snapshot;
    if (held) snapshot = host->state.borrow();
    const ThreadUsage u0 = thread_usage();
    const std::uint64_t a0 = t_allocs;
    const auto t0 = std::chrono::steady_clock::now();
    guild::conn::apply_dispatch(io.get_executor(), core, *host, std::move(event));
    const auto t1 = std::chrono::steady_clock::now();
    const std::uint64_t a1 = t_allocs;
    const ThreadUsage u1 = thread_usage();
    snapshot.reset();  // the reader lets go, as a guild.list would
    while (std::holds_alternative<events::EventPtr>(bus->try_recv())) {
    }
    return {std::chrono::duration<double, std::micro>(t1 - t0).count(), u1.faults - u0.faults, a1 - a0,
            u1.switches != u0.switches};
  }
};

Tail tail_of(const std::vector<Sample>& samples) {
  std::vector<double> us;
  long faults = 0;
  std::uint64_t allocs = 0;
  for (const auto& s : samples) {
    faults += s.faults;
    allocs += s.allocs;
    if (!s.switched) us.push_back(s.us);
  }
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  const auto n = static_cast<double>(samples.size());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], static_cast<double>(faults) / n,
          static_cast<double>(allocs) / n, 1.0 - static_cast<double>(us.size()) / n};
}

constexpr std::size_t kWarmUp = 300;  // pairs not counted

void BM_OneEvent(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int guilds = static_cast<int>(state.range(1));
  static std::map<int, std::unique_ptr<KindRig>> rigs;
  auto& rig = rigs[guilds];
  if (!rig) rig = std::make_unique<KindRig>(guilds);
  std::vector<Sample> held_samples, place_samples;
  held_samples.reserve(static_cast<std::size_t>(state.max_iterations));
  place_samples.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t i = 0;
  for (std::size_t w = 0; w < kWarmUp; ++w, ++i) {
    rig->apply(kind, i, i % 2 == 0);
    rig->apply(kind, i, i % 2 != 0);
  }
  for (auto _ : state) {
    double held_us = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool held = (turn == 0) == (i % 2 == 0);
      const Sample s = rig->apply(kind, i, held);
      (held ? held_samples : place_samples).push_back(s);
      if (held) held_us = s.us;
    }
    ++i;
    state.SetIterationTime(held_us / 1e6);
  }
  const Tail h = tail_of(held_samples), p = tail_of(place_samples);
  tails()[tail_key(kind, guilds, true)] = h;
  tails()[tail_key(kind, guilds, false)] = p;
  state.counters["held_p50_us"] = h.p50_us;
  state.counters["held_p99_us"] = h.p99_us;
  state.counters["in_place_p50_us"] = p.p50_us;
  state.counters["in_place_p99_us"] = p.p99_us;
  state.SetLabel(std::string(kind_name(kind)) + " held, beside in place");
}
BENCHMARK(BM_OneEvent)
    ->ArgsProduct({{0, 1, 2}, {1, 20}})
    ->Iterations(20000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The machine's own tail at this load: a fixed stretch of work of about
// the length of the shortest event, timed as the events are. Its p99 over
// its p50 is what the load alone does to a tail that short.
std::uint64_t spin(std::uint64_t n) {
  std::uint64_t x = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    x += k * k;
    benchmark::DoNotOptimize(x);
  }
  return x;
}
void BM_Floor(benchmark::State& state) {
  const double target_us = static_cast<double>(state.range(0)) / 1000;
  std::uint64_t n = 64;
  for (;;) {  // the length of the stretch, from its median
    std::vector<double> us;
    for (int k = 0; k < 201; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      spin(n);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(us.begin(), us.begin() + 100, us.end());
    if (us[100] >= target_us || n > (std::uint64_t{1} << 30)) {
      n = static_cast<std::uint64_t>(static_cast<double>(n) * target_us / std::max(us[100], 1e-3));
      break;
    }
    n *= 2;
  }
  std::vector<Sample> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const ThreadUsage u0 = thread_usage();
    const auto t0 = std::chrono::steady_clock::now();
    spin(n);
    const auto t1 = std::chrono::steady_clock::now();
    const ThreadUsage u1 = thread_usage();
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    samples.push_back({us, u1.faults - u0.faults, 0, u1.switches != u0.switches});
    state.SetIterationTime(us / 1e6);
  }
  tails()["floor"] = tail_of(samples);
}
BENCHMARK(BM_Floor)->Arg(2000)->Iterations(20000)->UseManualTime()->Unit(benchmark::kMicrosecond);

class TailReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type != Run::RT_Aggregate) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto direct = ns_.find("BM_EventDoc/0/real_time"), text = ns_.find("BM_EventDoc/1/real_time");
    if (direct != ns_.end() && text != ns_.end())
      std::printf("\nevent tree: direct %.0f ns, via text %.0f ns: ratio %.2f\n", direct->second, text->second,
                  direct->second / text->second);
    std::printf("\n%-15s %6s %22s %22s %10s %16s %16s %16s\n", "event", "guilds", "snapshot held p50/p99",
                "in place p50/p99", "p99 ratio", "faults/event", "allocs/event", "switched out");
    for (Kind k : {Kind::Member, Kind::Message, Kind::Voice}) {
      for (int g : {1, 20}) {
        auto h = tails().find(tail_key(k, g, true));
        auto p = tails().find(tail_key(k, g, false));
        if (h == tails().end() || p == tails().end()) continue;
        std::printf("%-15s %6d %10.1f / %7.1f us %10.1f / %7.1f us %9.2fx %7.3f / %6.3f %7.1f / %6.1f %6.2f%% / %5.2f%%\n",
                    kind_name(k), g, h->second.p50_us, h->second.p99_us, p->second.p50_us, p->second.p99_us,
                    h->second.p99_us / p->second.p99_us, h->second.faults, p->second.faults, h->second.allocs,
                    p->second.allocs, 100 * h->second.switched, 100 * p->second.switched);
      }
    }
    if (auto f = tails().find("floor"); f != tails().end())
      std::printf("%-15s %6s %10.1f / %7.1f us %22s %9.2fx\n", "2 us of work", "", f->second.p50_us,
                  f->second.p99_us, "", f->second.p99_us / f->second.p50_us);
    std::printf("(held / in place; switched out: events the scheduler took the thread from, left out of the tails;\n"
                " the last row: a fixed stretch of work alone, its p99 over its p50)\n");
    std::printf("target: p99 held at most 2x in place, for 1 and 20 guilds alike\n");
  }

 private:
  std::map<std::string, double> ns_;
};

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A ready of about 8 MiB: guilds of 1,500 members each until the text is that large.
std::string big_ready() {
  gw::Ready r;
  r.guild_session = base::SecretString("gs_bench");
  r.session_expires_at = 1'900'000'000;
  r.user_id = "0ME0000000000000000000000X";
  r.origin = "https://bench.example";
  r.proto = 1;
  r.min_client_proto = 1;
  std::string text;
  for (int i = 0;; ++i) {
    r.guilds.push_back(bench::numbered_guild(i, 1500, 50));
    text = R"({"op":"ready","d":)" + json::to_json(r) + "}";
    if (text.size() >= 8 * 1024 * 1024 - 700 * 1024) break;
  }
  return text;
}

void BM_DecodeAndApply8MiBReady(benchmark::State& state) {
  static const std::string text = big_ready();
  guild::HostConn host("https://bench.example", std::nullopt);
  const long before = max_rss_kib();
  for (auto _ : state) {
    auto frame = gw::decode_frame(text);
    auto& op = std::get<gw::ServerOp>(*frame);
    guild::state_apply_ready(host, std::move(std::get<gw::Ready>(op.payload)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MiB"] = static_cast<double>(text.size()) / (1024 * 1024);
  state.counters["guilds"] = static_cast<double>(host.state.borrow()->guilds.size());
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(max_rss_kib() - before) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(max_rss_kib()) / 1024;
}
BENCHMARK(BM_DecodeAndApply8MiBReady)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks<TailReporter>(argc, argv); }
