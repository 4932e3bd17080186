#pragma once
// Chromium's top-level window on X11, for what the protocol cannot do: the
// window manager's attention hint.
#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace app::window::x11 {

// The managed window of class "Brindle" whose _NET_WM_PID is the browser's,
// or none (no X display, or no such window yet).
std::optional<std::uint64_t> find_browser_window(pid_t browser);

// Adds or removes _NET_WM_STATE_DEMANDS_ATTENTION on that window; false when
// there is no display or no window.
bool set_demands_attention(pid_t browser, bool on);

// Whether the window has the state now (for tests and the state answer).
std::optional<bool> demands_attention(pid_t browser);

// The window manager's _NET_ACTIVE_WINDOW: the window the user works in, or
// none (no display, no window manager, nothing active).
std::optional<std::uint64_t> active_window();

}  // namespace app::window::x11
