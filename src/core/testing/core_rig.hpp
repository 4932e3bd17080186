#pragma once
// For tests of core operations: a Core opened on a fresh folder with an
// in-memory credential store, a manual clock and no name that resolves, and
// coroutines run on the rig's own context until they finish (background
// tasks such as the account stream stay pending on it and go with the rig).
#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/account/stored.hpp"
#include "core/core.hpp"
#include "core/events/events.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/meta.hpp"
#include "core/profile/store.hpp"
#include "core/sync/clock.hpp"
#include "core/testing/run.hpp"
#include "json/record.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace core::testing {

namespace asio = boost::asio;

// The stored account session of the profile bound by `b`.
inline account::StoredSession stored_session_of(const profile::Binding& b, std::string_view token,
                                                std::uint32_t device_id) {
  account::StoredSession s;
  s.token = base::SecretString(token);
  s.account_id = b.account_id;
  s.handle = b.handle;
  s.device_id = device_id;
  s.instance_id = b.instance_id;
  s.origin = b.origin;
  return s;
}

class CoreRig {
 public:
  CoreRig() : ks(std::make_shared<keystore::testing::MemoryStore>()) {}
  ~CoreRig() {
    // The account stream's work may be out on other threads: it must come
    // back here before the context goes.
    if (core) account::stop_stream(*core);
    core.reset();
    settle();
  }

  // (Re)opens the core on the rig's folder; the previous core is released
  // first so that the folder lock is free. `tweak` adjusts the configuration.
  CorePtr& open(const std::function<void(CoreConfig&)>& tweak = {}) {
    if (core) {
      core.reset();
      ctx.restart();
      ctx.poll();
    }
    CoreConfig config = core_config(folder(), "1.2.3");
    config.clock = clock;
    // No name resolves: nothing here may reach the network.
    config.net.test_map.emplace();
    if (tweak) tweak(config);
    OpenSteps steps = OpenSteps::standard();
    steps.open_keystore = [this](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return ks; };
    auto opened = Core::open(std::move(config), steps);
    if (!opened) throw std::runtime_error("core did not open: " + to_string(opened.error()));
    core = std::move(*opened);
    return core;
  }

  std::filesystem::path folder() const { return dir.path() / "data"; }

  // Runs the context until no work is left on it, moving the clock on to
  // each wait that is pending meanwhile, for at most `limit` of real time;
  // answers whether the work ran out.
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    ctx.restart();
    for (;;) {
      ctx.poll();
      if (ctx.stopped()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      // Work out on other threads comes back through the context.
      if (clock->sleepers() > 0) {
        clock->advance_to_next();
      } else {
        ctx.run_one_for(std::chrono::milliseconds(10));
      }
    }
  }

  // Runs the coroutine until it has finished; the context keeps what it started.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_on(ctx, std::move(aw));
  }

  // The profile opened (and restored) as the first operation would.
  std::shared_ptr<profile::ProfileStore> store() {
    auto s = run(account::restore_session(core));
    if (!s) throw std::runtime_error("profile did not open: " + to_string(s.error()));
    return *s;
  }

  // Binds the open profile to an account, in memory and in both stored
  // copies, so that the next open finds it bound.
  void bind(const profile::Binding& b) {
    auto s = store();
    const std::string text = json::to_json(b);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto sealed = s->seal("meta", "binding", bytes);
    if (!sealed || !run(profile::meta_set(s->pool(), "binding", std::move(*sealed))))
      throw std::runtime_error("binding not written");
    ks->put(profile::keystore_name(s->id(), "binding"), text);
    s->set_binding(b);
  }

  // The events published so far, once subscribed.
  void listen() { receiver.emplace(core->bus.subscribe()); }
  std::vector<events::CoreEvent> events() {
    std::vector<events::CoreEvent> got;
    while (receiver) {
      auto next = receiver->try_recv();
      auto* ev = std::get_if<events::EventPtr>(&next);
      if (!ev) break;
      got.push_back(**ev);
    }
    return got;
  }

  asio::io_context ctx;  // before the core: its pools keep this executor
  // The guild module's waits run on it.
  std::shared_ptr<sync::ManualClock> clock = std::make_shared<sync::ManualClock>();
  platform::testing::TempDir dir;
  std::shared_ptr<keystore::testing::MemoryStore> ks;
  CorePtr core;
  std::optional<events::Receiver> receiver;
};

}  // namespace core::testing
