/*
 * Plays the close question through in simulated time, with a manual clock, an io_context polled by
 * hand and a fake shell that records scripts and window requests. The main test moves one
 * millisecond at a time: due steps first, then the watchdogs, then the tasks handed to the main
 * thread, then the clock. That order fixes the exact millisecond of a destroy. The second test
 * covers a page that refuses scripts.
 */
#include "app/window/close.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/testing/fake_web_shell.hpp"
#include "base/log.hpp"

namespace app::window::brindle_case_app_window_close_test {
namespace {

enum class Step { request, ack, end_call, confirm };

// Steps must be listed in rising time: the loop looks only at the next one, and one whose time has
// passed would block the rest.
struct At {
  std::int64_t ms;
  Step step;
};

TEST(CloseQuestion, Protocol) {
  struct Case {
    const char* name;
    bool call_active;
    std::vector<At> steps;
    std::vector<CloseDecision> decisions;
    std::optional<std::int64_t> destroyed_at;  // ms, by the watchdog
    int questions;                              // "shell-close-requested" scripts
  };
  using D = CloseDecision;
  // Two requests 1 s apart: the first watchdog wakes at 3200, finds the latest request 2200 ms
  // old, under 3 s, and gives up; the second wakes at 4200 with an age of 3200 and closes. The end
  // of the call changes nothing, since the watchdog looks only at the request and its
  // acknowledgement.
  const Case cases[] = {
      {"no call", false, {{0, Step::request}}, {D::close}, std::nullopt, 0},
      {"acknowledged in time", true, {{0, Step::request}, {1000, Step::ack}}, {D::ask}, std::nullopt, 1},
      {"never acknowledged", true, {{0, Step::request}}, {D::ask}, 3200, 1},
      {"two requests 1 s apart", true, {{0, Step::request}, {1000, Step::request}}, {D::ask, D::ask}, 4200, 2},
      {"confirmed, then a request", true, {{0, Step::confirm}, {10, Step::request}}, {D::close}, std::nullopt, 0},
      {"the call ends while asked", true, {{0, Step::request}, {1000, Step::end_call}}, {D::ask}, 3200, 1},
      {"acknowledged at 3.1 s", true, {{0, Step::request}, {3100, Step::ack}}, {D::ask}, std::nullopt, 1},
      {"acknowledged, asked again, never again", true,
       {{0, Step::request}, {500, Step::ack}, {2000, Step::request}}, {D::ask, D::ask}, 5200, 2},
  };
  for (const auto& c : cases) {
    auto capture = base::log::Capture::install();
    boost::asio::io_context io;
    auto clock = std::make_shared<core::sync::ManualClock>();
    auto flags = std::make_shared<CallFlags>();
    flags->call_active = c.call_active;
    testing::FakeWebShell shell(context::CommandTable{}, nullptr);
    std::vector<CloseDecision> decisions;
    std::optional<std::int64_t> destroyed_at;
    std::size_t next = 0;
    for (std::int64_t ms = 0; ms <= 7000; ++ms) {
      while (next < c.steps.size() && c.steps[next].ms == ms) {
        switch (c.steps[next].step) {
          case Step::request: {
            auto d = on_close_requested(*flags, *clock, shell);
            decisions.push_back(d);
            // The watchdog starts to sleep at the poll below, before the clock moves, so its 3200
            // ms count from this request.
            if (d == CloseDecision::ask) boost::asio::co_spawn(io, close_watchdog(flags, clock, shell), boost::asio::detached);
            break;
          }
          case Step::ack: flags->close_acknowledged = true; break;
          case Step::end_call: flags->call_active = false; break;
          case Step::confirm: flags->close_confirmed = true; break;
        }
        ++next;
      }
      // An io_context that ran out of work is stopped, and without restart the next poll would
      // return at once.
      io.restart();
      io.poll();
      shell.drain();  // the watchdog hands the destroy to the main thread
      if (!destroyed_at && !shell.main_window()->requests().empty()) destroyed_at = ms;
      clock->advance(std::chrono::milliseconds(1));
    }
    io.restart();
    io.poll();
    EXPECT_EQ(decisions, c.decisions) << c.name;
    EXPECT_EQ(destroyed_at, c.destroyed_at) << c.name;
    const auto requests = shell.main_window()->requests();
    // One destroy at most, even where two watchdogs ran.
    EXPECT_EQ(requests.size(), c.destroyed_at ? 1u : 0u) << c.name;
    if (!requests.empty()) {
      EXPECT_EQ(requests[0], "destroy") << c.name;
    }
    EXPECT_EQ(shell.scripts().size(), static_cast<std::size_t>(c.questions)) << c.name;
    for (const auto& s : shell.scripts())
      EXPECT_EQ(s, R"(window.dispatchEvent(new CustomEvent("shell-close-requested", { detail: {} }));)") << c.name;
    EXPECT_EQ(capture->with_message("close question never shown: closing").size(), c.destroyed_at ? 1u : 0u) << c.name;
    // The watchdog sets this flag itself before closing. The std::string makes the name check
    // compare text, not pointers.
    EXPECT_EQ(flags->close_confirmed.load(), c.destroyed_at.has_value() || c.name == std::string("confirmed, then a request"))
        << c.name;
  }
}

TEST(CloseQuestion, APageThatCannotBeToldIsClosedByTheWatchdog) {
  boost::asio::io_context io;
  auto clock = std::make_shared<core::sync::ManualClock>();
  auto flags = std::make_shared<CallFlags>();
  flags->call_active = true;
  testing::FakeWebShell shell(context::CommandTable{}, nullptr);
  shell.refuse_scripts(true);
  ASSERT_EQ(on_close_requested(*flags, *clock, shell), CloseDecision::ask);
  boost::asio::co_spawn(io, close_watchdog(flags, clock, shell), boost::asio::detached);
  // Lets the watchdog reach its sleep; if the clock moved first, the wait would start late and not
  // end in this test.
  io.poll();
  clock->advance(kCloseWatchdog);
  io.restart();
  io.poll();
  shell.drain();
  EXPECT_EQ(shell.main_window()->requests(), (std::vector<std::string>{"destroy"}));
}

}  // namespace
}  // namespace app::window
