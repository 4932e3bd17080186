/*
 * Checks the exact text of the page scripts, then runs the real forwarder against a fake shell.
 * The forwarder runs on its own thread, so the tests poll for its effects with a time limit
 * instead of expecting them at once. One test closes the bus before reading starts, to see the lag
 * notice and the held events in order; the other keeps the bus open while the shell refuses
 * scripts.
 */
#include "app/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "app/commands.hpp"
#include "app/testing/fake_web_shell.hpp"
#include "base/log.hpp"
#include "core/events/events.hpp"

namespace app::brindle_case_app_events_test {
namespace {

namespace asio = boost::asio;
using core::events::EventBus;

TEST(PageEvents, ScriptForm) {
  struct Case {
    std::string name;
    json::Value detail;
    const char* script;
  } cases[] = {
      {"shell-deep-link", json::Value::object(), R"(window.dispatchEvent(new CustomEvent("shell-deep-link", { detail: {} }));)"},
      {"core-event-lagged", json::Value(37), R"(window.dispatchEvent(new CustomEvent("core-event-lagged", { detail: 37 }));)"},
      {"a\"b\\c", json::Value("line\nbreak \"q\" \\"),
       R"(window.dispatchEvent(new CustomEvent("a\"b\\c", { detail: "line\nbreak \"q\" \\" }));)"},
      {"bad\xff", json::Value(true), R"(window.dispatchEvent(new CustomEvent("", { detail: true }));)"},
      {"x", json::Value("bad\xff"), R"(window.dispatchEvent(new CustomEvent("x", { detail: null }));)"},
  };
  for (const auto& c : cases) {
    const auto script = emit_dom_event(c.name, c.detail);
    EXPECT_EQ(script, c.script);
    // The detail with a line break must carry it as the two characters \n; a raw break would split
    // the script.
    EXPECT_EQ(script.find('\n'), std::string::npos) << "one line";
  }
  json::Value window = json::Value::object();
  // Set as maximized, then focused, but expected the other way round: the members are written in
  // key order, not in the order they were set.
  window.set("maximized", false);
  window.set("focused", true);
  EXPECT_EQ(emit_dom_event("shell-window", window),
            R"(window.dispatchEvent(new CustomEvent("shell-window", { detail: {"focused":true,"maximized":false} }));)");

  auto ev = core::events::upload_progress("n1", 5, 10);
  std::string json;
  core::events::serialize(ev, json);
  // The comparison below uses the same serialiser on both sides, so this line checks separately
  // that the event's JSON has the expected start.
  ASSERT_TRUE(json.starts_with(R"({"type":"upload.progress")")) << json;
  EXPECT_EQ(events::dispatch_script(ev).value(),
            "window.dispatchEvent(new CustomEvent(\"core-event\", { detail: " + json + " }));");
}

// Runs the forwarder on a thread of its own until it ends.
struct Forwarder {
  asio::io_context io;
  // Atomic because the forwarder's thread sets it while the test's thread reads it.
  std::atomic<bool> ended{false};
  std::thread thread;
  Forwarder(shell::WebShell& shell, core::events::Receiver rx) {
    // Spawned before the thread starts, since io.run() returns at once when it has no work. The
    // handler runs whether the coroutine returned or threw, so ended does not tell the two apart.
    asio::co_spawn(io, events::forward_core_events(shell, std::move(rx)), [this](std::exception_ptr) { ended = true; });
    thread = std::thread([this] { io.run(); });
  }
  ~Forwarder() {
    // Stopping makes io.run() return even while the forwarder still waits for an event. The join
    // must follow, because destroying a joinable std::thread ends the process.
    io.stop();
    thread.join();
  }
  bool wait_end() {
    // Up to 1000 waits of 5 ms, so about five seconds before it gives up and returns false.
    for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ended;
  }
};

testing::FakeWebShell make_shell() {
  return testing::FakeWebShell(context::CommandTable(), [](shell::IpcCall&) { return false; });
}

TEST(PageEvents, LagThenHeldEventsInOrder) {
  auto shell = make_shell();
  base::log::ScopedCapture logs;
  auto bus = std::make_unique<EventBus>();
  auto rx = bus->subscribe();
  // More events than the bus holds for a reader that has not started yet, so the oldest are lost.
  constexpr int kEvents = 1100;
  for (int i = 0; i < kEvents; ++i) core::events::emit(*bus, core::events::upload_progress("n", i, kEvents));
  bus.reset();  // closed: the forwarder reads what is held, then ends
  Forwarder f(shell, std::move(rx));
  ASSERT_TRUE(f.wait_end());

  const auto scripts = shell.scripts();
  ASSERT_FALSE(scripts.empty());
  const std::string lag_head = R"(window.dispatchEvent(new CustomEvent("core-event-lagged", { detail: )";
  ASSERT_TRUE(scripts[0].starts_with(lag_head)) << scripts[0];
  // std::stoi stops at the first character that is no digit, so the script's tail after the number
  // does no harm.
  const int missed = std::stoi(scripts[0].substr(lag_head.size()));
  // With at least 76 of 1100 missed, at most 1024 events were held.
  EXPECT_GE(missed, 76);
  // One lag script and one for each held event: with 76 missed, 1 + 1100 - 76 = 1025.
  ASSERT_EQ(scripts.size(), static_cast<std::size_t>(1 + kEvents - missed));
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    // Events 0 to missed - 1 are lost, so scripts[1] must carry event number missed. The comma
    // keeps 76 from matching 760.
    const std::string want = R"("sent":)" + std::to_string(missed + static_cast<int>(i) - 1) + ",";
    EXPECT_NE(scripts[i].find(want), std::string::npos) << scripts[i];
  }
  auto lagged = logs->with_message("core-event subscriber lagged");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].field("missed"), std::to_string(missed));
  EXPECT_EQ(lagged[0].target, "Brindle::events");
  EXPECT_EQ(logs->records().size(), 1u) << "the end of the bus is quiet";
}

TEST(PageEvents, RefusedScriptsAreLoggedAndTheForwarderGoesOn) {
  auto shell = make_shell();
  shell.refuse_scripts(true);
  base::log::ScopedCapture logs;
  EventBus bus;
  Forwarder f(shell, bus.subscribe());
  for (int i = 0; i < 3; ++i) core::events::emit(bus, core::events::upload_progress("n", i, 3));
  // Waits until all three events have been refused. Accepting scripts again any earlier could let
  // one of them through and spoil the count below.
  for (int i = 0; i < 1000 && logs->with_message("core-event delivery failed").size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(logs->with_message("core-event delivery failed").size(), 3u);
  EXPECT_FALSE(f.ended);
  shell.refuse_scripts(false);
  core::events::emit(bus, core::events::upload_progress("n", 9, 9));
  for (int i = 0; i < 1000 && shell.scripts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Exactly one script: the three refused events are not sent again.
  EXPECT_EQ(shell.scripts().size(), 1u);
  bus.close();
  EXPECT_TRUE(f.wait_end());
}

}  // namespace
}  // namespace app
