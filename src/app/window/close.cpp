#include "app/window/close.hpp"

#include "app/events.hpp"
#include "base/log.hpp"

namespace app::window {

namespace {
constexpr std::string_view kCloseTarget = "Brindle::window";
}

CloseDecision on_close_requested(CallFlags& flags, const core::sync::Clock& clock, shell::WebShell& shell) {
  const auto now = clock.now();
  if (flags.close_confirmed || !flags.close_ask || !flags.call_active) return CloseDecision::close;
  flags.set_close_asked_at(now);
  flags.close_acknowledged = false;
  base::log::info(kCloseTarget, "close requested during a call: asking");
  // A page that cannot be told never acknowledges: the watchdog closes.
  (void)shell.evaluate(emit_dom_event("shell-close-requested", json::Value::object()));
  return CloseDecision::ask;
}

bool watchdog_should_close(const CallFlags& flags, core::sync::Clock::time_point now) {
  const auto asked = flags.close_asked_at();
  if (!asked || flags.close_acknowledged) return false;
  const auto age = now > *asked ? now - *asked : core::sync::Clock::duration::zero();
  return age >= kCloseAckAge;
}

boost::asio::awaitable<void> close_watchdog(std::shared_ptr<CallFlags> flags, std::shared_ptr<core::sync::Clock> clock,
                                            shell::WebShell& shell) {
  if (!co_await clock->sleep_for(kCloseWatchdog)) co_return;
  if (!watchdog_should_close(*flags, clock->now())) co_return;
  base::log::warn(kCloseTarget, "close question never shown: closing");
  flags->close_confirmed = true;
  // Handed over, not waited for: the window's calls may need this very
  // thread (the browser's), which must not sit waiting for the main one.
  shell.post_to_main([&shell] {
    if (auto* w = shell.window(shell::kMainWindow)) (void)w->destroy();
  });
}

}  // namespace app::window
