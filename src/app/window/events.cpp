/*
 * Turns the main window's events into scripts for the page, placement saves and the close
 * decision. Maximise and focus changes leave through emit_shell_window(), moves and resizes
 * through the save callback. The maximised state last told to the page is kept between events, so
 * that only changes are sent.
 */
#include "app/window/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/events.hpp"
#include "app/window/close.hpp"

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
      if (on_resized_) on_resized_();
      shell::Window* w = shell_.window(shell::kMainWindow);
      // A failed question counts as not maximised.
      const bool maximized = w ? w->maximized().value_or(false) : false;
      // exchange() stores the new state and hands back the old one, so a drag with many resizes
      // tells the page nothing new. The state starts as false: a first resize of an unmaximised
      // window sends nothing.
      if (last_maximized_.exchange(maximized) != maximized) emit_shell_window(shell_, maximized, std::nullopt);
      if (schedule_save_) schedule_save_();
      return;
    }
    case shell::WindowEvent::moved:
      if (schedule_save_) schedule_save_();
      return;
    case shell::WindowEvent::focused: emit_shell_window(shell_, std::nullopt, true); return;
    case shell::WindowEvent::unfocused: emit_shell_window(shell_, std::nullopt, false); return;
    case shell::WindowEvent::close_requested: {
      // Comes before any destroy(), while the window can still be asked for its place.
      if (close_.save_now) close_.save_now();
      shell::Window* w = shell_.window(shell::kMainWindow);
      if (!close_.flags || !close_.clock) {
        if (w) (void)w->destroy();
        return;
      }
      if (on_close_requested(*close_.flags, *close_.clock, shell_) == CloseDecision::close) {
        if (w) (void)w->destroy();
        return;
      }
      // The window stays open here; detached, the watchdog runs on while the main thread returns
      // to its loop.
      boost::asio::co_spawn(close_.executor, close_watchdog(close_.flags, close_.clock, shell_), boost::asio::detached);
      return;
    }
  }
}

}  // namespace app::window
