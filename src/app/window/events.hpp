#pragma once
// The main window's events: the page told of maximise and focus changes
// ("shell-window"), moves and resizes handed to the placement save.
#include <atomic>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "app/shell/host.hpp"
#include "app/shell/web_shell.hpp"
#include "app/state.hpp"
#include "core/sync/clock.hpp"

namespace app::window {

// Evaluates "shell-window" with the keys that are present; a failed
// evaluation is dropped.
void emit_shell_window(shell::WebShell& shell, std::optional<bool> maximized, std::optional<bool> focused);

// What the close question needs: the flags, the clock and the runtime of
// its watchdog, and the placement save that a close makes at once (empty in
// a --window-rect run).
struct CloseSupport {
  std::shared_ptr<CallFlags> flags;
  std::shared_ptr<core::sync::Clock> clock;
  boost::asio::any_io_executor executor;
  std::function<void()> save_now;
};

class WindowListener {
 public:
  // schedule_save is empty in a --window-rect run: nothing is saved then.
  WindowListener(shell::WebShell& shell, std::function<void()> schedule_save, CloseSupport close = {})
      : shell_(shell), schedule_save_(std::move(schedule_save)), close_(std::move(close)) {}

  // Main thread.
  void on_event(shell::WindowEvent e);

  // Runs after each resize, before the page hears of it (the minimum size).
  void set_on_resized(std::function<void()> fn) { on_resized_ = std::move(fn); }

 private:
  shell::WebShell& shell_;
  std::function<void()> schedule_save_;
  CloseSupport close_;
  std::function<void()> on_resized_;
  std::atomic<bool> last_maximized_{false};
};

}  // namespace app::window
