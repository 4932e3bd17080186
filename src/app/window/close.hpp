#pragma once
// The close question: during a call a close asks the page first, and a
// watchdog closes anyway when the page never shows its question.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "app/shell/web_shell.hpp"
#include "app/state.hpp"
#include "core/sync/clock.hpp"

namespace app::window {

// How long the page has to acknowledge the question, and how old the
// latest request must be for the watchdog to act (a repeat waits anew).
inline constexpr auto kCloseWatchdog = std::chrono::milliseconds(3200);
inline constexpr auto kCloseAckAge = std::chrono::seconds(3);

enum class CloseDecision { close, ask };

// A close request of the main window: outside a call (or once confirmed) it
// closes; during one it records the request, tells the page
// ("shell-close-requested") and answers ask: the caller keeps the window
// and starts close_watchdog.
CloseDecision on_close_requested(CallFlags& flags, const core::sync::Clock& clock, shell::WebShell& shell);

// Whether the watchdog closes at `now`: a request is recorded, it was not
// acknowledged, and it is at least 3 s old.
bool watchdog_should_close(const CallFlags& flags, core::sync::Clock::time_point now);

// Waits 3.2 s, then closes the window (destroy, no question) when the page
// never acknowledged the latest request.
boost::asio::awaitable<void> close_watchdog(std::shared_ptr<CallFlags> flags, std::shared_ptr<core::sync::Clock> clock,
                                            shell::WebShell& shell);

}  // namespace app::window
