// The memory the live state of 10 hosts x 20 guilds x 200 members takes,
// each guild read from its JSON text as a host's ready brings it and put in
// a host's state the way a ready is applied. Members as the sample makes
// them (0 to 3 of the guild's 10 roles, half with an avatar and half with a
// badge, a short description), each guild's members its own: nothing is
// shared between guilds that a real host's users would share. The figure is
// the heap in use (and the resident memory) after the transient texts are
// gone, per member; the yardstick is the members' own JSON text.
//
//   guild_memory [--hosts N] [--guilds PER_HOST] [--members PER_GUILD]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../sample_guild.hpp"
#include "core/guild/host.hpp"
#include "json/record.hpp"

namespace {

using namespace core;

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::size_t heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = 10, guilds = 20, members = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--hosts")) hosts = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--guilds")) guilds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--members")) members = std::max(1, std::atoi(argv[i + 1]));
  }
  // The texts are made before the measure starts: they stand for what the
  // network brought.
  std::vector<std::string> texts;
  std::size_t member_text = 0;
  for (int h = 0; h < hosts; ++h) {
    std::vector<wire::GuildFull> all;
    for (int g = 0; g < guilds; ++g) {
      all.push_back(bench::numbered_guild(h * guilds + g, static_cast<std::size_t>(members), 5));
      for (const auto& m : all.back().members) member_text += json::to_json(m).size() + 1;
    }
    texts.push_back(json::to_json(all));
  }
  malloc_trim(0);
  const std::size_t heap0 = heap_bytes();
  const long rss0 = rss_kib();

  std::vector<guild::HostPtr> states;
  for (int h = 0; h < hosts; ++h) {
    auto host = std::make_shared<guild::HostConn>("https://host" + std::to_string(h) + ".example", std::nullopt);
    auto guilds_read = json::from_json<std::vector<wire::GuildFull>>(texts[static_cast<std::size_t>(h)]);
    if (!guilds_read) {
      std::fprintf(stderr, "guild_memory: the sample did not read back: %s\n", to_string(guilds_read.error()).c_str());
      return 1;
    }
    wire::gateway::Ready ready;
    ready.user_id = "0ME0000000000000000000000X";
    ready.guilds = std::move(*guilds_read);
    guild::state_apply_ready(*host, std::move(ready));
    states.push_back(std::move(host));
  }
  const std::size_t heap1 = heap_bytes();
  const long rss1 = rss_kib();
  const double n = static_cast<double>(hosts) * guilds * members;
  std::printf("guild_memory: %d hosts x %d guilds x %d members (30 channels, 10 roles, 5 voice states a guild)\n", hosts,
              guilds, members);
  std::printf("guild_memory: heap %.1f MiB: %.0f bytes per member; resident +%.1f MiB: %.0f bytes per member\n",
              static_cast<double>(heap1 - heap0) / 1048576.0, static_cast<double>(heap1 - heap0) / n,
              static_cast<double>(rss1 - rss0) / 1024.0, static_cast<double>(rss1 - rss0) * 1024.0 / n);
  std::printf("guild_memory: the members' JSON text %.0f bytes per member; heap over text %.2f\n",
              static_cast<double>(member_text) / n,
              static_cast<double>(heap1 - heap0) / static_cast<double>(member_text));
  return 0;
}
