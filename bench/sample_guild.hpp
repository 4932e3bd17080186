#pragma once
// What the guild benchmarks set up alike: a core on a fresh profile folder
// with its keystore in memory, the profile database with a fixed storage
// key, and a host whose state holds large numbered guilds (30 channels, 10
// roles, the given members and voice states, an id of its own for each
// index).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/guild/host.hpp"
#include "core/profile/db.hpp"
#include "core/profile/seal.hpp"
#include "core/profile/store.hpp"
#include "core/profile/test_util.hpp"
#include "core/wire/sample.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace bench {

inline core::wire::GuildFull numbered_guild(int i, std::size_t members, std::size_t voices) {
  auto g = core::wire::sample::guild_full(
      {.channels = 30, .roles = 10, .members = members, .voice_states = voices, .tricky = false});
  g.guild.id = "0GUILD" + std::string(19 - std::to_string(i).size(), '0') + std::to_string(i) + "X";
  g.channels.for_each_mut([&](auto& c) { c.guild_id = g.guild.id; });
  g.members.for_each_mut([&](auto& m) { m.guild_id = g.guild.id; });
  g.voice_states.for_each_mut([&](auto& v) { v.guild_id = g.guild.id; });
  g.roles.for_each_mut([&](auto& r) { r.guild_id = g.guild.id; });
  return g;
}

// A core on a profile folder of its own; its members go last, after those of
// whatever derives from it.
struct BenchCore {
  platform::testing::TempDir tmp;
  std::shared_ptr<keystore::testing::MemoryStore> keys = std::make_shared<keystore::testing::MemoryStore>();
  core::CorePtr core;

  BenchCore() {
    core::OpenSteps steps = core::OpenSteps::standard();
    steps.update_keys = [] { return std::vector<core::update::VerifyingKey>{core::update::VerifyingKey{}}; };
    steps.open_keystore = [this](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return keys; };
    auto opened = core::Core::open(core::core_config(tmp / "profile", "0.1.3"), steps);
    if (!opened) throw std::runtime_error("core did not open: " + to_string(opened.error()));
    core = std::move(*opened);
  }

  // The profile database opened with a fixed storage key, as the core's open store.
  std::shared_ptr<core::profile::ProfileStore> open_store(std::string profile_id) {
    auto pool = core::profile::testing::run_sync(core::profile::open_db(core->profile.dir));
    if (!pool) throw std::runtime_error("profile.db did not open: " + to_string(pool.error()));
    base::SecretBytes key(core::profile::kStorageKeyBytes);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i);
    auto store = core::profile::ProfileStore::new_shared(std::move(profile_id), *pool, std::move(key));
    (void)core->profile.store.set(store);
    return store;
  }

  // The host entry of `origin`, its state holding `guilds` numbered guilds and the user's id.
  core::guild::HostPtr large_host(const std::string& origin, int guilds, std::size_t members, std::size_t voices) {
    auto host = core::guild::host_entry(*core, origin, std::nullopt)->first;
    std::vector<core::wire::GuildFull> all;
    for (int i = 0; i < guilds; ++i) all.push_back(numbered_guild(i, members, voices));
    host->state.modify([&](core::guild::GuildState& s) {
      s.guilds = std::move(all);
      s.user_id = "0ME0000000000000000000000X";
    });
    return host;
  }
};

}  // namespace bench
