// Soak of the gateway: one core with 20 guild hosts on one test instance,
// mixed world changes at a steady rate, every gateway closed by the host at
// a fixed period. At the end every host's state must equal the host's own
// world (no event lost), no gateway task may be left after the stop, and
// the resident memory is printed over time (it must stay flat).
//
//   gateway_soak [--seconds N] [--rate EVENTS_PER_S] [--reconnect-every S]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/restore.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/guild/task.hpp"
#include "instance/instance.hpp"
#include "json/record.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using namespace core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Voice states compared as a set: a ready after a missed move may keep the
// client's earlier order, which is the order rule's intent.
std::vector<wire::GuildFull> normalised(std::vector<wire::GuildFull> gs) {
  for (auto& g : gs) {
    std::sort(g.voice_states.begin(), g.voice_states.end(),
              [](const auto& a, const auto& b) { return a.user_id < b.user_id; });
  }
  return gs;
}

struct World {
  std::string name;
  std::string guild;
  std::vector<std::string> channels;
  std::vector<std::string> others;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600, rate = 1000, reconnect_every = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rate")) rate = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--reconnect-every")) reconnect_every = std::atoi(argv[i + 1]);
  }
  base::log::set_level(base::log::Level::warn);
  constexpr int kHosts = 20;

  instance::InstanceConfig config;
  instance::GuildOptions g;
  for (int i = 0; i < kHosts; ++i) g.extra_names.push_back("h" + std::to_string(i) + ".localhost");
  config.guild = g;
  auto started = instance::TestInstance::start(std::move(config));
  if (!started) {
    std::fprintf(stderr, "soak: the test instance did not start: %s\n", started.error().c_str());
    return 2;
  }
  auto& inst = **started;
  auto& hosts = inst.guilds();
  std::array<std::uint8_t, 32> pk{};
  pk[0] = 7;
  inst.accounts().seed_account("alice", "alice's long password", pk, "laptop");
  const std::string token = *inst.accounts().open_session("alice", 1);

  platform::testing::TempDir tmp;
  auto store = std::make_shared<keystore::testing::MemoryStore>();
  auto cfg = core_config(tmp / "profile", "0.1.3");
  cfg.net.test_map.emplace();
  for (const auto& name : hosts.names()) {
    (*cfg.net.test_map)[name] = {boost::asio::ip::address_v4::loopback(), inst.port()};
  }
  OpenSteps steps = OpenSteps::standard();
  steps.update_keys = [] { return std::vector<update::VerifyingKey>{update::VerifyingKey{}}; };
  steps.open_keystore = [&](keystore::KeystoreSpec)
      -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return store; };
  auto opened = Core::open(std::move(cfg), steps);
  if (!opened) {
    std::fprintf(stderr, "soak: the core did not open: %s\n", to_string(opened.error()).c_str());
    return 2;
  }
  CorePtr core = std::move(*opened);
  core->pins.insert("localhost", inst.pin());
  api::SessionView view;
  view.origin = inst.origin();
  view.handle = "alice@localhost";
  core->session = CurrentSession{base::SecretString(token), view};

  base::Runtime rt(2);
  auto run = [&](auto aw) { return asio::co_spawn(asio::make_strand(rt.executor()), std::move(aw), asio::use_future).get(); };
  if (!run(account::restore_session(core))) {
    std::fprintf(stderr, "soak: no profile\n");
    return 2;
  }

  // Each host: one guild with a few channels and other members.
  std::vector<World> worlds;
  std::vector<guild::HostPtr> conns;
  for (int i = 0; i < kHosts; ++i) {
    World w{"h" + std::to_string(i) + ".localhost", {}, {}, {}};
    hosts.user_id(w.name, "alice");
    w.guild = hosts.create_guild(w.name, "guild " + std::to_string(i));
    for (int c = 0; c < 5; ++c) w.channels.push_back(hosts.create_channel(w.name, w.guild, "c" + std::to_string(c)));
    for (int m = 0; m < 20; ++m) {
      w.others.push_back(hosts.user_id(w.name, "u" + std::to_string(m)));
      hosts.add_member(w.name, w.guild, w.others.back());
    }
    auto made = guild::host_entry(*core, hosts.origin(w.name), inst.pin());
    conns.push_back(made->first);
    guild::ensure_task(made->first, core, rt.executor());
    worlds.push_back(std::move(w));
  }
  auto all_ready = [&] {
    return std::all_of(conns.begin(), conns.end(), [](const guild::HostPtr& h) {
      return h->state.read([](const guild::GuildState& s) { return s.state == api::HostConnState::Ready; });
    });
  };
  for (auto until = Clock::now() + 30s; !all_ready() && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  if (!all_ready()) {
    std::fprintf(stderr, "soak: not every host got ready\n");
    return 1;
  }
  const long rss_start = rss_kib();
  std::printf("soak: %d hosts ready; %d s at %d events/s, reconnects every %d s; RSS %ld KiB\n", kHosts, seconds,
              rate, reconnect_every, rss_start);

  std::mt19937 rng(42);
  const auto start = Clock::now();
  auto next_reconnect = start + std::chrono::seconds(reconnect_every);
  auto next_report = start + 10s;
  std::uint64_t sent = 0, reconnects = 0;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(rate, 1));
  auto next_event = start;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_until(next_event);
    next_event += period;
    World& w = worlds[rng() % worlds.size()];
    const std::string& ch = w.channels[rng() % w.channels.size()];
    const std::string& who = w.others[rng() % w.others.size()];
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: hosts.post_message(w.name, w.guild, ch, who, "hello"); break;
      case 3: hosts.set_voice(w.name, instance::GVoice{w.guild, rng() % 3 ? std::optional(ch) : std::nullopt, who,
                                                       rng() % 2 == 0}); break;
      case 4: hosts.update_member(w.name, w.guild, who, "name " + std::to_string(rng() % 100)); break;
      case 5: hosts.update_channel(w.name, w.guild, ch, "c " + std::to_string(rng() % 100)); break;
      case 6: hosts.dispatch_raw(w.name, "typing.start",
                                 R"({"guild_id":")" + w.guild + R"(","channel_id":")" + ch + R"(","user_id":")" + who + "\"}");
        break;
      default:
        hosts.remove_member(w.name, w.guild, who);
        hosts.add_member(w.name, w.guild, who);
        ++sent;
        break;
    }
    ++sent;
    if (Clock::now() >= next_reconnect) {
      for (const auto& x : worlds) hosts.close_gateways(x.name, 4000);
      ++reconnects;
      next_reconnect += std::chrono::seconds(reconnect_every);
    }
    if (Clock::now() >= next_report) {
      std::printf("soak: t=%3lds events=%llu reconnects=%llu RSS %ld KiB\n",
                  static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                  static_cast<unsigned long long>(sent), static_cast<unsigned long long>(reconnects), rss_kib());
      next_report += 10s;
    }
  }

  // Quiet: every host ready again and its state equal to its world.
  int lost = 0;
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    const std::string user = hosts.user_id(worlds[i].name, "alice");
    auto want = json::from_json<std::vector<wire::GuildFull>>(hosts.guilds_json(worlds[i].name, user));
    bool same = false;
    for (auto until = Clock::now() + 30s; Clock::now() < until && !same; std::this_thread::sleep_for(20ms)) {
      auto have = conns[i]->state.read([](const guild::GuildState& s) { return s.guilds; });
      same = want && normalised(have) == normalised(*want);
    }
    if (!same) {
      ++lost;
      std::printf("soak: host %s differs from its world\n", worlds[i].name.c_str());
    }
  }
  for (auto& h : conns) run(guild::conn::stop_task(3s, h));
  const auto left = std::count_if(conns.begin(), conns.end(), [](const guild::HostPtr& h) { return guild::task_running(*h); });
  const long rss_end = rss_kib();
  std::printf("soak: events=%llu reconnects=%llu hosts differing=%d tasks left=%ld RSS start %ld KiB end %ld KiB (%+ld)\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(reconnects), lost,
              static_cast<long>(left), rss_start, rss_end, rss_end - rss_start);
  conns.clear();
  const WeakCore weak = core;
  core.reset();
  inst.stop();
  rt.shutdown();
  if (!weak.expired()) std::printf("soak: the core outlived its tasks\n");
  return lost == 0 && left == 0 && weak.expired() ? 0 : 1;
}
