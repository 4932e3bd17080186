#pragma once
// The guild module's tests against the test instance: its account side with
// "alice", its guild host side under several names, and a core whose client
// reaches every name, whose credential store is in memory and whose guild
// waits run on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/restore.hpp"
#include "core/core.hpp"
#include "core/events/events.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/guild/host.hpp"
#include "core/guild/task.hpp"
#include "core/profile/store.hpp"
#include "core/sync/clock.hpp"
#include "instance/fixture.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"
#include "core/testing/print.hpp"

namespace core::guild::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kHostA = "g1.localhost";
inline constexpr std::string_view kHostB = "g2.localhost";
inline constexpr std::string_view kHostC = "g3.localhost";

// Waits for a condition another thread makes true; false after 20 s.
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Every event waiting on the receiver; a lagged gap is skipped.
inline std::vector<events::CoreEvent> drain_events(events::Receiver& events) {
  std::vector<events::CoreEvent> out;
  for (;;) {
    auto got = events.try_recv();
    if (auto* e = std::get_if<events::EventPtr>(&got)) {
      out.push_back(**e);
      continue;
    }
    if (std::holds_alternative<sync::Lagged>(got)) continue;
    return out;
  }
}

// Every event so far of one kind, in arrival order; `log` keeps what was drained.
template <class K>
std::vector<K> events_of(events::Receiver& events, std::vector<events::CoreEvent>& log) {
  for (auto& e : drain_events(events)) log.push_back(std::move(e));
  std::vector<K> out;
  for (const auto& e : log) {
    if (const auto* k = std::get_if<K>(&e.kind())) out.push_back(*k);
  }
  return out;
}

class GuildRig : public instance::InstanceFixture {
 protected:
  void configure(instance::InstanceConfig& c) override {
    instance::GuildOptions g;
    g.extra_names = {std::string(kHostA), std::string(kHostB), std::string(kHostC)};
    c.guild = g;
    tweak(c);
  }
  virtual void tweak(instance::InstanceConfig&) {}
  // What the core's waits and instants run on: the manual clock, unless a test reads it otherwise.
  virtual std::shared_ptr<sync::Clock> core_clock() { return clock_; }
  // The core's configuration, last, before the core opens.
  virtual void adjust(CoreConfig&) {}

  void SetUp() override {
    InstanceFixture::SetUp();
    if (HasFatalFailure()) return;
    std::array<std::uint8_t, 32> pk{};
    pk[0] = 1;
    instance().accounts().seed_account("alice", "alice's long password", pk, "laptop");
    open_core();
  }

  void open_core() {
    auto config = core_config(tmp_ / "profile", "0.1.3");
    config.clock = core_clock();
    config.net.test_map.emplace();
    for (const auto& name : host().names()) {
      (*config.net.test_map)[name] = {boost::asio::ip::address_v4::loopback(), instance().port()};
    }
    // Names whose connection is refused at once.
    for (const auto* name : {"closed1.localhost", "closed2.localhost"}) {
      (*config.net.test_map)[name] = {boost::asio::ip::address_v4::loopback(), 1};
    }
    adjust(config);
    OpenSteps steps = OpenSteps::standard();
    steps.update_keys = [] { return std::vector<update::VerifyingKey>{update::VerifyingKey{}}; };
    steps.open_keystore = [this](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return store_; };
    auto opened = Core::open(std::move(config), steps);
    ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
    core_ = std::move(*opened);
    for (const auto& name : host().names()) core_->pins.insert(name, pin());
    events_.emplace(core_->bus.subscribe());
  }

  // A session in memory as after a login, with the profile open.
  void hold_session() {
    const std::string token = *instance().accounts().open_session("alice", 1);
    view::SessionView view;
    view.origin = origin();
    view.handle = "alice@localhost";
    core_->session = CurrentSession{base::SecretString(token), view};
    auto store = run(account::restore_session(core_));
    ASSERT_TRUE(store.has_value()) << to_string(store.error());
  }

  void TearDown() override {
    if (core_) {
      core_->guilds_started.store(false);
      core_->guild_epoch.fetch_add(1);
      for (auto& h : core_->hosts->handles()) run(conn::stop_task(3s, h));
    }
    events_.reset();
    const WeakCore weak = core_;
    core_.reset();
    // Detached work (probes, timers) may hold the core a moment longer.
    EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the core outlived the test: " << weak.use_count();
    InstanceFixture::TearDown();
    rt_.shutdown();
  }

  instance::GuildHost& host() { return instance().guilds(); }
  std::string origin_of(std::string_view name) { return host().origin(name); }

  HostPtr entry(std::string_view name) {
    auto made = host_entry(*core_, origin_of(name), pin());
    EXPECT_TRUE(made.has_value());
    return made ? made->first : nullptr;
  }
  HostPtr started(std::string_view name) {
    HostPtr h = entry(name);
    ensure_task(h, core_, rt_.executor());
    return h;
  }

  // An operation running on the runtime; its result need not be default-constructible.
  template <class T>
  struct Later {
    std::future<std::optional<T>> f;
    T get() { return std::move(*f.get()); }
    bool settled() const { return f.wait_for(0s) == std::future_status::ready; }
  };
  template <class T>
  Later<T> spawn(asio::awaitable<T> aw) {
    auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> {
      std::optional<T> out;
      out.emplace(co_await std::move(a));
      co_return out;
    };
    return Later<T>{asio::co_spawn(asio::make_strand(rt_.executor()), wrap(std::move(aw)), asio::use_future)};
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return spawn(std::move(aw)).get();
  }
  void run(asio::awaitable<void> aw) {
    asio::co_spawn(asio::make_strand(rt_.executor()), std::move(aw), asio::use_future).get();
  }
  std::future<void> spawn(asio::awaitable<void> aw) {
    return asio::co_spawn(asio::make_strand(rt_.executor()), std::move(aw), asio::use_future);
  }

  bool ready(const HostPtr& h, std::uint64_t count = 1) {
    return eventually([&] {
      return h->state.read([&](const GuildState& s) {
        return s.ready_count >= count && s.state == view::HostConnState::Ready;
      });
    });
  }
  static bool settled(const std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

  std::vector<events::CoreEvent> drain() { return drain_events(*events_); }
  template <class K>
  std::vector<K> seen() {
    return events_of<K>(*events_, log_);
  }

  platform::testing::TempDir tmp_;
  std::shared_ptr<keystore::testing::MemoryStore> store_ = std::make_shared<keystore::testing::MemoryStore>();
  std::shared_ptr<sync::ManualClock> clock_ = std::make_shared<sync::ManualClock>();
  base::Runtime rt_{2};
  CorePtr core_;
  std::optional<events::Receiver> events_;
  std::vector<events::CoreEvent> log_;
};

}  // namespace core::guild::testing
