#include "app/window/events.hpp"

#include "app/events.hpp"

namespace app::window {

void emit_shell_window(shell::WebShell& shell, std::optional<bool> maximized, std::optional<bool> focused) {
  json::Value detail = json::Value::object();
  if (maximized) detail.set("maximized", *maximized);
  if (focused) detail.set("focused", *focused);
  (void)shell.evaluate(emit_dom_event("shell-window", detail));
}

void WindowListener::on_event(shell::WindowEvent e) {
  switch (e) {
    case shell::WindowEvent::resized: {
      shell::Window* w = shell_.window(shell::kMainWindow);
      // A failed question counts as not maximised.
      const bool maximized = w ? w->maximized().value_or(false) : false;
      if (last_maximized_.exchange(maximized) != maximized) emit_shell_window(shell_, maximized, std::nullopt);
      if (schedule_save_) schedule_save_();
      return;
    }
    case shell::WindowEvent::moved:
      if (schedule_save_) schedule_save_();
      return;
    case shell::WindowEvent::focused: emit_shell_window(shell_, std::nullopt, true); return;
    case shell::WindowEvent::unfocused: emit_shell_window(shell_, std::nullopt, false); return;
  }
}

}  // namespace app::window
