#pragma once
// The account tests' peer and core: the test instance on a loopback port
// with one seeded account, and a core whose client reaches it by name
// ("localhost"), with an in-memory credential store that can be told to fail.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "core/core.hpp"
#include "core/events/events.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/store.hpp"
#include "instance/fixture.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"
#include "proto/links.hpp"
#include "core/testing/drop.hpp"
#include "core/testing/print.hpp"

namespace core::account::testing {

inline constexpr std::string_view kPassword = "correct horse battery";

inline CoreError err(CoreErrorCode code, std::optional<std::string> detail = std::nullopt,
                     std::optional<net::ApiErrorCode> server = std::nullopt) {
  return CoreError{code, server, std::move(detail)};
}

class AccountTest : public instance::InstanceFixture {
 protected:
  // Seeds "alice" unless a test says otherwise.
  void configure(instance::InstanceConfig& c) override {
    instance::SeedAccount alice;
    alice.user = "alice";
    alice.password = std::string(kPassword);
    c.accounts.push_back(alice);
    configure_instance(c);
  }
  virtual void configure_instance(instance::InstanceConfig&) {}

  void SetUp() override {
    InstanceFixture::SetUp();
    if (HasFatalFailure()) return;
    open_core();
  }
  void TearDown() override {
    core_.reset();
    InstanceFixture::TearDown();
  }

  // Drops the core and waits until it is gone and its folder is free.
  void drop_core() { ASSERT_TRUE(::core::testing::drop_core_and_wait(core_)); }

  void open_core(const std::string& folder = "profile") {
    auto config = core_config(dir_ / folder, "0.1.0");
    config.device_name = "test laptop";
    config.net.test_map.emplace();
    const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::address_v4::loopback(), instance().port());
    (*config.net.test_map)["localhost"] = peer;
    auto steps = OpenSteps::standard();
    if (!keystore_) keystore_ = std::make_shared<keystore::testing::MemoryStore>();
    steps.open_keystore = [ks = keystore_](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return ks; };
    auto opened = Core::open(std::move(config), steps);
    ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
    core_ = std::move(*opened);
  }

  // Opens the profile into the core's slot, as the first operation would.
  std::shared_ptr<profile::ProfileStore> store() {
    if (auto s = core_->profile_store()) return s;
    auto opened = run(profile::open_store(core_->profile.dir, core_->keystore));
    if (!opened) {
      ADD_FAILURE() << to_string(opened.error());
      return nullptr;
    }
    core_->profile.store.set(*opened);
    return *opened;
  }

  // A link to the test instance, with its pin.
  proto::links::HostRef link() const {
    proto::links::HostRef h;
    h.origin = origin();
    h.host = "localhost";
    h.port = instance_->port();
    h.pin = pin();
    return h;
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(rt_.executor(), std::move(aw), boost::asio::use_future).get();
    } else {
      auto wrap = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
        std::optional<T> out;
        out.emplace(co_await std::move(a));
        co_return out;
      };
      auto fut = boost::asio::co_spawn(rt_.executor(), wrap(std::move(aw)), boost::asio::use_future);
      return std::move(*fut.get());
    }
  }

  // The session.changed events the receiver holds now, read off it.
  static std::vector<events::SessionChanged> session_events(events::Receiver& rx) {
    std::vector<events::SessionChanged> out;
    for (;;) {
      auto r = rx.try_recv();
      auto* e = std::get_if<events::EventPtr>(&r);
      if (!e) break;
      if (auto* s = std::get_if<events::SessionChanged>(&(*e)->kind())) out.push_back(*s);
    }
    return out;
  }

  platform::testing::TempDir dir_;
  std::shared_ptr<keystore::testing::MemoryStore> keystore_;
  base::Runtime rt_{2};  // outlives the core, whose client's timers run on it
  std::shared_ptr<Core> core_;
};

}  // namespace core::account::testing
