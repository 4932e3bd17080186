// Publishing on the core's event bus: the bare publish rate with 0, 1 and 2
// receivers, and the cost of a guild.ready carrying a 5,000-member guild.
//
// Receivers run on their own threads and drain the bus as the shell's event
// forwarder does. The guild travels as buffered JSON content of the size of a
// real guild record (guild, channels, roles, 5,000 members, voice states).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "core/events/bus.hpp"
#include "core/events/events.hpp"

namespace {

using namespace core::events;
namespace asio = boost::asio;

// Receivers that read every event on a thread of their own until the bus closes.
class Drainers {
 public:
  Drainers(EventBus& bus, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, rx = bus.subscribe()]() mutable {
        asio::io_context io;
        auto loop = [&]() -> asio::awaitable<void> {
          for (;;) {
            auto r = co_await rx.recv();
            if (std::holds_alternative<core::sync::Closed>(r)) co_return;
            if (std::holds_alternative<core::sync::Lagged>(r)) lagged_ += std::get<1>(r).missed;
            else read_.fetch_add(1, std::memory_order_relaxed);
          }
        };
        asio::co_spawn(io, loop, asio::detached);
        io.run();
      });
    }
  }
  void join() {
    for (auto& t : threads_) t.join();
  }
  std::uint64_t lagged() const { return lagged_.load(); }
  std::uint64_t read() const { return read_.load(); }

 private:
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> lagged_{0};
  std::atomic<std::uint64_t> read_{0};
};

void BM_Publish(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  std::optional<EventBus> bus(std::in_place);
  Drainers drain(*bus, receivers);
  std::uint64_t n = 0;
  for (auto _ : state) {
    emit(*bus, UploadProgress{"0123456789abcdef01234567", ++n, 1'000'000});
  }
  bus.reset();
  drain.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["lagged"] = static_cast<double>(drain.lagged());
}
BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

std::string id(std::uint64_t n) { return std::to_string(100'000'000'000'000'000ULL + n); }

json::Content object(std::initializer_list<std::pair<const char*, json::Content>> members) {
  json::Content o = json::Content::object();
  for (const auto& [k, v] : members) o.set(k, v);
  return o;
}

// A guild of `members` members in the shape of a full guild record.
json::Content make_guild(int members) {
  const std::string gid = id(1);
  json::Content channels = json::Content::array();
  for (int i = 0; i < 30; ++i)
    channels.push(object({{"id", id(1000 + i)}, {"guild_id", gid}, {"kind", i < 25 ? "text" : "voice"},
                          {"name", "channel-" + std::to_string(i)}, {"position", i}}));
  json::Content roles = json::Content::array();
  for (int i = 0; i < 10; ++i)
    roles.push(object({{"id", id(2000 + i)}, {"guild_id", gid}, {"name", "role-" + std::to_string(i)},
                       {"color", 0x336699}, {"position", i}, {"perms", "1099511627775"}}));
  json::Content list = json::Content::array();
  for (int i = 0; i < members; ++i) {
    json::Content member_roles = json::Content::array();
    member_roles.push(id(2000 + i % 10));
    list.push(object({{"user_id", id(10'000 + i)},
                      {"guild_id", gid},
                      {"handle", "user" + std::to_string(i) + "@example.org"},
                      {"display_name", "User " + std::to_string(i)},
                      {"description_md", "Hello, I am user number " + std::to_string(i) + "."},
                      {"avatar_sha256", std::string(64, 'a' + i % 6)},
                      {"roles", member_roles},
                      {"joined_at", 1'700'000'000 + i}}));
  }
  json::Content voice = json::Content::array();
  for (int i = 0; i < 20; ++i)
    voice.push(object({{"guild_id", gid}, {"channel_id", id(1025)}, {"user_id", id(10'000 + i)},
                       {"self_mute", false}, {"self_deaf", false}, {"server_mute", false},
                       {"mic_error", false}, {"rtt_ms", 40}}));
  return object({{"guild", object({{"id", gid}, {"name", "Big guild"}, {"icon_sha256", nullptr},
                                   {"description", "A guild"}, {"owner_id", id(10'000)}})},
                 {"channels", channels},
                 {"roles", roles},
                 {"members", list},
                 {"voice_states", voice}});
}

const core::wire::GuildFull& big_guild() {
  static const core::wire::GuildFull g = *json::from_content<core::wire::GuildFull>(make_guild(5000));
  return g;
}

// Publishing a guild.ready whose guild the gateway has just decoded: the
// guild is moved into the event, which the bus stores once for all receivers.
// Making the guild (a copy here, about a thousand times the publish) is
// outside the timing, so the runner's adaptive count, which only sees timed
// work, would make thousands of copies per timed millisecond: the count is
// fixed instead, and the copies are made a batch at a time.
constexpr int kGuildReadyBatch = 25;

void BM_PublishGuildReady(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  const core::wire::GuildFull& guild = big_guild();
  std::optional<EventBus> bus(std::in_place);
  Drainers drain(*bus, receivers);
  std::vector<GuildReady> batch;
  batch.reserve(kGuildReadyBatch);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < kGuildReadyBatch; ++i) {
        GuildReady& ev = batch.emplace_back(GuildReady{"https://guild.example.org", id(10'000), {}});
        ev.guilds.push_back(guild);
      }
      next = 0;
      state.ResumeTiming();
    }
    emit(*bus, std::move(batch[next++]));
  }
  bus.reset();
  drain.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(json::to_json(guild).size());
}
BENCHMARK(BM_PublishGuildReady)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Iterations(20 * kGuildReadyBatch);

// Copying the guild into a new event: what a deep copy per receiver would cost.
void BM_CopyGuild(benchmark::State& state) {
  const core::wire::GuildFull& guild = big_guild();
  for (auto _ : state) {
    core::wire::GuildFull copy = guild;
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_CopyGuild)->Unit(benchmark::kMicrosecond);

// Publishing an already built event: what the bus itself adds.
void BM_PublishGuildReadyPrebuilt(benchmark::State& state) {
  std::optional<EventBus> bus(std::in_place);
  Drainers drain(*bus, static_cast<int>(state.range(0)));
  auto ev = std::make_shared<const CoreEvent>(GuildReady{"https://guild.example.org", id(10'000), {big_guild()}});
  for (auto _ : state) bus->publish(ev);
  bus.reset();
  drain.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishGuildReadyPrebuilt)->Arg(1)->Arg(2)->UseRealTime();

// What the forwarder then pays to write it as text for the pages.
void BM_SerializeGuildReady(benchmark::State& state) {
  const CoreEvent ev = GuildReady{"https://guild.example.org", id(10'000), {big_guild()}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    serialize(ev, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SerializeGuildReady)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
