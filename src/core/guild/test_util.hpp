#pragma once
// A core opened in a fresh folder with an in-memory credential store, for
// the guild tests.
#include <gtest/gtest.h>

#include <memory>

#include "core/core.hpp"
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

}  // namespace core::guild::testing
