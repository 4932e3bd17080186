#pragma once
// A guild of the benchmarks' large host states: 30 channels, 10 roles, the
// given members and voice states, and an id of its own for each index.
#include <cstddef>
#include <string>

#include "core/wire/sample.hpp"

namespace bench {

inline core::wire::GuildFull numbered_guild(int i, std::size_t members, std::size_t voices) {
  auto g = core::wire::sample::guild_full(
      {.channels = 30, .roles = 10, .members = members, .voice_states = voices, .tricky = false});
  g.guild.id = "0GUILD" + std::string(19 - std::to_string(i).size(), '0') + std::to_string(i) + "X";
  for (auto& c : g.channels) c.guild_id = g.guild.id;
  for (auto& m : g.members) m.guild_id = g.guild.id;
  for (auto& v : g.voice_states) v.guild_id = g.guild.id;
  for (auto& r : g.roles) r.guild_id = g.guild.id;
  return g;
}

}  // namespace bench
