#pragma once
// A core opened in a fresh folder with an in-memory credential store, for
// the guild tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/core.hpp"
#include "core/profile/db.hpp"
#include "core/profile/seal.hpp"
#include "core/profile/store.hpp"
#include "core/profile/test_util.hpp"
#include "core/wire/guild.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace core::guild::testing {

struct TestCore {
  platform::testing::TempDir tmp;
  std::shared_ptr<keystore::testing::MemoryStore> store = std::make_shared<keystore::testing::MemoryStore>();
  CorePtr core;

  TestCore() {
    OpenSteps steps = OpenSteps::standard();
    steps.update_keys = [] { return std::vector<update::VerifyingKey>{update::VerifyingKey{}}; };
    steps.open_keystore = [this](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return store; };
    auto opened = Core::open(core_config(tmp / "profile", "0.1.3"), steps);
    if (!opened) ADD_FAILURE() << to_string(opened.error());
    else core = std::move(*opened);
  }
};

// A profile store on the core's folder, with a fixed storage key, opened as the core's.
inline std::shared_ptr<profile::ProfileStore> open_store(Core& core) {
  auto pool = profile::testing::run_sync(profile::open_db(core.profile.dir));
  if (!pool) {
    ADD_FAILURE() << "the profile database did not open";
    return nullptr;
  }
  base::SecretBytes key(profile::kStorageKeyBytes);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i);
  auto store = profile::ProfileStore::new_shared("p-1", *pool, std::move(key));
  if (!core.profile.store.set(store)) ADD_FAILURE() << "a profile store was open already";
  return store;
}

// A guild named after its id, with one voice state.
inline wire::GuildFull voiced_guild(std::string id) {
  wire::GuildFull g;
  g.guild.id = std::move(id);
  g.guild.name = "name of " + g.guild.id;
  wire::VoiceState v;
  v.guild_id = g.guild.id;
  v.user_id = "u1";
  v.channel_id = "c1";
  g.voice_states.push_back(v);
  return g;
}

}  // namespace core::guild::testing
