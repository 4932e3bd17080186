// Soak of the gateway: one core with 20 guild hosts on one test instance,
// mixed world changes at a steady rate, every gateway closed by the host at
// a fixed period. At the end every host's state must equal the host's own
// world (no event lost), no gateway task may be left after the stop, and
// the resident memory is printed over time (it must stay flat), with what
// the ready states added to it per member. The instance runs as its own
// process, driven through its command input, so the memory sampled here is
// the client's alone.
//
//   gateway_soak [--seconds N] [--rate EVENTS_PER_S] [--reconnect-every S]
//                [--hosts N] [--guilds PER_HOST] [--members PER_GUILD]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <random>
#include <sys/wait.h>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/restore.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/guild/task.hpp"
#include "instance/process.hpp"
#include "json/record.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using namespace core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Resident memory of this process, or of another one (the instance).
long rss_kib(const std::string& pid = "self") {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Bytes the allocator has handed out and not had back.
long heap_kib() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// Voice states compared as a set: a ready after a missed move may keep the
// client's earlier order, which is the order rule's intent.
std::vector<wire::GuildFull> normalised(const base::SharedList<wire::GuildFull, 1>& list) {
  std::vector<wire::GuildFull> gs = list.to_vector();
  for (auto& g : gs) {
    auto voices = g.voice_states.to_vector();
    std::sort(voices.begin(), voices.end(), [](const auto& a, const auto& b) { return a.user_id < b.user_id; });
    g.voice_states = std::move(voices);
  }
  return gs;
}

// Where a host's state first parts from its world, for the report.
std::string first_difference(const std::vector<wire::GuildFull>& have, const std::vector<wire::GuildFull>& want) {
  if (have.size() != want.size())
    return std::to_string(have.size()) + " guilds, the world has " + std::to_string(want.size());
  auto items = [](const char* what, const auto& a, const auto& b) -> std::string {
    const auto x = a.to_vector(), y = b.to_vector();
    if (x.size() != y.size())
      return std::string(what) + ": " + std::to_string(x.size()) + " here, " + std::to_string(y.size()) + " in the world";
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!(x[i] == y[i]))
        return std::string(what) + " [" + std::to_string(i) + "]: " + json::to_json(x[i]) + " here, " +
               json::to_json(y[i]) + " in the world";
    }
    return {};
  };
  for (std::size_t i = 0; i < have.size(); ++i) {
    const auto& a = have[i];
    const auto& b = want[i];
    std::string d;
    if (!(a.guild == b.guild)) d = "guild: " + json::to_json(a.guild) + " here, " + json::to_json(b.guild) + " in the world";
    if (d.empty()) d = items("channels", a.channels, b.channels);
    if (d.empty()) d = items("roles", a.roles, b.roles);
    if (d.empty()) d = items("members", a.members, b.members);
    if (d.empty()) d = items("voice states", a.voice_states, b.voice_states);
    if (!d.empty()) return "guild " + std::to_string(i) + " " + d;
  }
  return "no difference";
}

struct Community {
  std::string id;
  std::vector<std::string> channels;
  std::vector<std::string> others;
};

struct World {
  std::string name;
  std::vector<Community> guilds;
};

}  // namespace

int soak(int argc, char** argv) {
  int seconds = 600, rate = 1000, reconnect_every = 30, hosts = 20, guilds = 1, members = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rate")) rate = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--reconnect-every")) reconnect_every = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--hosts")) hosts = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--guilds")) guilds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--members")) members = std::max(1, std::atoi(argv[i + 1]));
  }
  base::log::set_level(base::log::Level::warn);
  const int kHosts = hosts;

  platform::testing::TempDir tmp;
  std::vector<std::string> names = {"localhost"};
  for (int i = 0; i < kHosts; ++i) names.push_back("h" + std::to_string(i) + ".localhost");
  {
    std::string extra;
    for (std::size_t i = 1; i < names.size(); ++i) extra += (i > 1 ? ",\"" : "\"") + names[i] + "\"";
    // Alice's device key is 32 bytes of which the first is 7, as base64url.
    std::ofstream(tmp / "instance.json") << R"({"port":0,"name":"localhost","guild":{"extra_names":[)" << extra
                                         << R"(]},"accounts":[{"handle":"alice","password":"alice's long password",)"
                                         << R"("device_key":"BwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","device_name":"laptop"}]})";
  }
  std::unique_ptr<instance::Process> inst;
  std::string pin;
  std::uint16_t port = 0;
  try {
    inst = std::make_unique<instance::Process>(BRINDLE_TEST_INSTANCE_BIN, (tmp / "instance.json").string(), true);
    const auto ready = instance::json::parse(inst->line());
    if (!ready || !ready->find("pin") || !ready->find("port")) throw std::runtime_error("no ready line");
    pin = ready->find("pin")->text;
    port = static_cast<std::uint16_t>(ready->find("port")->as_u32().value_or(0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: the test instance did not start: %s\n", e.what());
    return 2;
  }
  auto origin = [&](const std::string& name) { return "https://" + name + ":" + std::to_string(port); };
  const std::string token = inst->text({"open_session", "alice", "1"});

  auto store = std::make_shared<keystore::testing::MemoryStore>();
  auto cfg = core_config(tmp / "profile", "0.1.3");
  cfg.net.test_map.emplace();
  for (const auto& name : names) (*cfg.net.test_map)[name] = {boost::asio::ip::address_v4::loopback(), port};
  OpenSteps steps = OpenSteps::standard();
  steps.update_keys = [] { return std::vector<update::VerifyingKey>{update::VerifyingKey{}}; };
  steps.open_keystore = [&](keystore::KeystoreSpec)
      -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return store; };
  // The runtime outlives the core, whose tasks run on it, on every way out
  // (an early return or a throw included).
  base::Runtime rt(2);
  auto opened = Core::open(std::move(cfg), steps);
  if (!opened) {
    std::fprintf(stderr, "soak: the core did not open: %s\n", to_string(opened.error()).c_str());
    return 2;
  }
  CorePtr core = std::move(*opened);
  core->pins.insert("localhost", pin);
  view::SessionView view;
  view.origin = origin("localhost");
  view.handle = "alice@localhost";
  core->session = CurrentSession{base::SecretString(token), view};

  auto run = [&](auto aw) { return asio::co_spawn(asio::make_strand(rt.executor()), std::move(aw), asio::use_future).get(); };
  if (!run(account::restore_session(core))) {
    std::fprintf(stderr, "soak: no profile\n");
    return 2;
  }

  // Each host: its users, then its guilds, each with a few channels and
  // every user as a member (the instance puts a new user in every guild
  // there is, so the users come first).
  std::vector<World> worlds;
  std::vector<guild::HostPtr> conns;
  const long rss_before = rss_kib();
  const long heap_before = heap_kib();
  for (int i = 0; i < kHosts; ++i) {
    World w{"h" + std::to_string(i) + ".localhost", {}};
    inst->text({"user_id", w.name, "alice"});
    std::vector<std::string> users;
    for (int m = 0; m < members; ++m) users.push_back(inst->text({"user_id", w.name, "u" + std::to_string(m)}));
    for (int g = 0; g < guilds; ++g) {
      Community c{inst->text({"create_guild", w.name, "guild " + std::to_string(g)}), {}, users};
      for (int n = 0; n < 5; ++n) {
        c.channels.push_back(inst->text({"create_channel", w.name, c.id, "c" + std::to_string(n)}));
      }
      for (const auto& u : users) inst->command({"add_member", w.name, c.id, u});
      w.guilds.push_back(std::move(c));
    }
    worlds.push_back(std::move(w));
  }
  for (const auto& w : worlds) {
    auto made = guild::host_entry(*core, origin(w.name), pin);
    conns.push_back(made->first);
    guild::ensure_task(made->first, core, rt.executor());
  }
  auto all_ready = [&] {
    return std::all_of(conns.begin(), conns.end(), [](const guild::HostPtr& h) {
      return h->state.read([](const guild::GuildState& s) { return s.state == view::HostConnState::Ready; });
    });
  };
  for (auto until = Clock::now() + 30s; !all_ready() && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  if (!all_ready()) {
    std::fprintf(stderr, "soak: not every host got ready\n");
    return 1;
  }
  // The index saves the ready states start are let finish first.
  std::this_thread::sleep_for(1s);
  const long rss_start = rss_kib();
  const long heap_start = heap_kib();
  long all_members = 0;
  for (const auto& h : conns) {
    h->state.read([&](const guild::GuildState& s) {
      for (const auto& g : s.guilds) all_members += static_cast<long>(g.members.size());
    });
  }
  std::printf("soak: %d hosts x %d guilds x %d members ready; %d s at %d events/s, reconnects every %d s\n", kHosts,
              guilds, members, seconds, rate, reconnect_every);
  std::printf("soak: RSS before the hosts %ld KiB, ready %ld KiB: %.0f bytes per member (%ld members)\n", rss_before,
              rss_start, static_cast<double>(rss_start - rss_before) * 1024.0 / static_cast<double>(all_members),
              all_members);
  std::printf("soak: heap in use before the hosts %ld KiB, ready %ld KiB: %.0f bytes per member\n", heap_before,
              heap_start, static_cast<double>(heap_start - heap_before) * 1024.0 / static_cast<double>(all_members));

  std::mt19937 rng(42);
  const auto start = Clock::now();
  auto next_reconnect = start + std::chrono::seconds(reconnect_every);
  auto next_report = start + 10s;
  std::uint64_t sent = 0, reconnects = 0;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(rate, 1));
  auto next_event = start;
  // A command the instance no longer answers: say how it ended.
  auto ended = [&](const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    const int st = inst->wait();
    if (WIFEXITED(st)) std::fprintf(stderr, "soak: the instance exited with status %d\n", WEXITSTATUS(st));
    if (WIFSIGNALED(st)) std::fprintf(stderr, "soak: the instance ended on signal %d\n", WTERMSIG(st));
    return 2;
  };
  try {
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      std::this_thread::sleep_until(next_event);
      next_event += period;
      World& w = worlds[rng() % worlds.size()];
      const Community& g = w.guilds[rng() % w.guilds.size()];
      const std::string& ch = g.channels[rng() % g.channels.size()];
      const std::string& who = g.others[rng() % g.others.size()];
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: inst->command({"post_message", w.name, g.id, ch, who, "hello"}); break;
        case 3: {
          const std::string where = rng() % 3 ? ch : "";
          inst->command({"set_voice", w.name, g.id, where, who, rng() % 2 == 0 ? "mute" : ""});
          break;
        }
        case 4: inst->command({"update_member", w.name, g.id, who, "name " + std::to_string(rng() % 100)}); break;
        case 5: inst->command({"update_channel", w.name, g.id, ch, "c " + std::to_string(rng() % 100)}); break;
        case 6:
          inst->command({"dispatch_raw", w.name, "typing.start",
                         R"({"guild_id":")" + g.id + R"(","channel_id":")" + ch + R"(","user_id":")" + who + "\"}"});
          break;
        default:
          inst->command({"remove_member", w.name, g.id, who});
          inst->command({"add_member", w.name, g.id, who});
          ++sent;
          break;
      }
      ++sent;
      if (Clock::now() >= next_reconnect) {
        for (const auto& x : worlds) inst->command({"close_gateways", x.name, "4000"});
        ++reconnects;
        next_reconnect += std::chrono::seconds(reconnect_every);
      }
      if (Clock::now() >= next_report) {
        // The heap in use beside the resident size: what the states hold,
        // apart from what the allocator keeps for later.
        std::printf("soak: t=%3lds events=%llu reconnects=%llu RSS %ld KiB heap %ld KiB (instance %ld KiB)\n",
                    static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(reconnects), rss_kib(),
                    heap_kib(), rss_kib(std::to_string(inst->pid())));
        std::fflush(stdout);
        next_report += 10s;
      }
    }
  } catch (const std::exception& e) {
    return ended(e);
  }

  // Quiet: every host ready again and its state equal to its world.
  int lost = 0;
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    const std::string user = inst->text({"user_id", worlds[i].name, "alice"});
    const auto world = instance::json::encode(inst->command({"guilds_json", worlds[i].name, user}));
    auto want = json::from_json<std::vector<wire::GuildFull>>(world);
    bool same = false;
    std::vector<wire::GuildFull> last;
    for (auto until = Clock::now() + 30s; Clock::now() < until && !same; std::this_thread::sleep_for(20ms)) {
      auto have = conns[i]->state.read([](const guild::GuildState& s) { return s.guilds; });
      last = normalised(have);
      same = want && last == normalised(*want);
    }
    if (!same) {
      ++lost;
      std::printf("soak: host %s differs from its world: %s\n", worlds[i].name.c_str(),
                  want ? first_difference(last, normalised(*want)).c_str() : "the world did not decode");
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
  inst.reset();
  rt.shutdown();
  if (!weak.expired()) std::printf("soak: the core outlived its tasks\n");
  return lost == 0 && left == 0 && weak.expired() ? 0 : 1;
}

int main(int argc, char** argv) {
  try {
    return soak(argc, argv);
  } catch (const std::exception& e) {
    // A command the instance refused, or the instance gone.
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 2;
  }
}
