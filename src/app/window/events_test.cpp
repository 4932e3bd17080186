/*
 * Drives a WindowListener over a fake shell and checks which scripts reach the page and how often
 * a save is scheduled. Each case plays its steps in order against one listener, so the remembered
 * maximised state carries from step to step but not between cases.
 */
#include "app/window/events.hpp"

#include <gtest/gtest.h>

#include "app/testing/fake_web_shell.hpp"

namespace app::window::brindle_case_app_window_events_test {
namespace {

using shell::WindowEvent;

// Whole script texts are compared, so spacing and key order count here.
std::string shell_window(std::string_view detail) {
  return "window.dispatchEvent(new CustomEvent(\"shell-window\", { detail: " + std::string(detail) + " }));";
}

TEST(WindowListener, EventsToPageEventsAndSaves) {
  struct Step {
    WindowEvent event;
    std::optional<bool> maximized;  // what the window answers then (none: the question fails)
  };
  struct Case {
    const char* name;
    bool saving;
    std::vector<Step> steps;
    std::vector<std::string> scripts;
    int saves;
  };
  // In the failed-question case the first resize swaps false for true and sends true; the second
  // reads no answer as false, which differs, and sends false. Both resizes schedule a save, hence
  // 2.
  const Case cases[] = {
      {"maximise and restore", true,
       {{WindowEvent::resized, true}, {WindowEvent::resized, false}},
       {shell_window(R"({"maximized":true})"), shell_window(R"({"maximized":false})")}, 2},
      {"a resize that keeps the state", true, {{WindowEvent::resized, false}}, {}, 1},
      {"a failed question after maximised", true,
       {{WindowEvent::resized, true}, {WindowEvent::resized, std::nullopt}},
       {shell_window(R"({"maximized":true})"), shell_window(R"({"maximized":false})")}, 2},
      {"moves", true, {{WindowEvent::moved, false}, {WindowEvent::moved, false}}, {}, 2},
      {"focus away and back", true, {{WindowEvent::unfocused, false}, {WindowEvent::focused, false}},
       {shell_window(R"({"focused":false})"), shell_window(R"({"focused":true})")}, 0},
      {"a --window-rect run saves nothing", false,
       {{WindowEvent::moved, false}, {WindowEvent::resized, true}}, {shell_window(R"({"maximized":true})")}, 0},
  };
  for (const auto& c : cases) {
    testing::FakeWebShell shell(context::CommandTable{}, nullptr);
    int saves = 0;
    // The nullptr becomes an empty std::function, which on_event() tests before calling.
    WindowListener listener(shell, c.saving ? std::function<void()>([&] { ++saves; }) : nullptr);
    for (const auto& s : c.steps) {
      // The window's answer is set before the event, because a resize asks for it while it is
      // being handled.
      auto state = shell.main_window()->state();
      state.maximized = s.maximized;
      shell.main_window()->set_state(state);
      listener.on_event(s.event);
    }
    EXPECT_EQ(shell.scripts(), c.scripts) << c.name;
    EXPECT_EQ(saves, c.saves) << c.name;
  }
}

}  // namespace
}  // namespace app::window
