#pragma once
// The main window's events: the page told of maximise and focus changes
// ("shell-window"), moves and resizes handed to the placement save.
#include <atomic>
#include <functional>

#include "app/shell/host.hpp"
#include "app/shell/web_shell.hpp"

namespace app::window {

// Evaluates "shell-window" with the keys that are present; a failed
// evaluation is dropped.
void emit_shell_window(shell::WebShell& shell, std::optional<bool> maximized, std::optional<bool> focused);

class WindowListener {
 public:
  // schedule_save is empty in a --window-rect run: nothing is saved then.
  WindowListener(shell::WebShell& shell, std::function<void()> schedule_save)
      : shell_(shell), schedule_save_(std::move(schedule_save)) {}

  // Main thread.
  void on_event(shell::WindowEvent e);

 private:
  shell::WebShell& shell_;
  std::function<void()> schedule_save_;
  std::atomic<bool> last_maximized_{false};
};

}  // namespace app::window
