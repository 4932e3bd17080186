// The gateway's event application: one dispatched event per iteration,
// mixed kinds, on a host holding 20 guilds of 5,000 members and 50 voice
// states each, with a watcher task that wakes at every change and reads the
// state, and a bus receiver so that guild.event is built and published.
// Then one 8 MiB ready: decode_frame and the ready's state write, with the
// peak resident memory it took.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "../bench_main.hpp"
#include "../sample_guild.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/wire/sample.hpp"
#include "json/record.hpp"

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
          mm.display_name += "!";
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

void BM_ApplyMixedEvents(benchmark::State& state) {
  static Rig rig;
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

int main(int argc, char** argv) { return bench::run_benchmarks<benchmark::ConsoleReporter>(argc, argv); }
