#pragma once
// Where the main window opens: the saved placement checked against the
// monitors there are now and fitted into one of them; and the debounced
// save of moves and resizes.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/shell/web_shell.hpp"
#include "app/shell_config.hpp"
#include "app/state.hpp"
#include "core/sync/clock.hpp"

namespace app::winplace {

// A rectangle in screen pixels, wide enough that no sum overflows.
struct Area {
  std::int64_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Area&) const = default;
};

// A monitor as the display reports it.
struct Monitor {
  Area geometry;
  Area workarea;  // the screen less panels and docks
};

// What the decision works on: each monitor's bounds and work area, sides
// capped at 2^31 − 1; an empty work area is the bounds.
struct MonitorAreas {
  Area bounds;
  Area work;
  bool operator==(const MonitorAreas&) const = default;
};
std::vector<MonitorAreas> monitor_areas(std::span<const Monitor> monitors);

struct Restore {
  std::optional<PlacementRect> rect;  // none: centre the window
  bool maximize = false;
  bool operator==(const Restore&) const = default;
};

// The saved rectangle is restored when it is usable and some monitor meets
// it (160 px of its width and 32 px of its 40 px top band); it is then
// shrunk and moved into the work area it overlaps most (the bounds, when
// it overlaps no work area); ties go to the earlier monitor.
Restore decide(const std::optional<WindowPlacement>& saved, std::span<const MonitorAreas> monitors);

// The window's size when nothing says where it goes: 1280 × 800, shrunk to
// the first monitor's work area (its height less room for the window
// manager's caption, which lies outside the browser's bounds), centred
// there. None without a monitor (the browser decides).
inline constexpr std::int32_t kFirstWidth = 1280, kFirstHeight = 800;
inline constexpr std::int32_t kFrameAllowance = 64;
std::optional<PlacementRect> first_rect(std::span<const MonitorAreas> monitors);

// The browser's command-line switches that open its window at the rectangle
// (the window is mapped as the browser starts, before any protocol call).
std::vector<std::string> launch_args(const std::optional<PlacementRect>& rect);

// The monitors of the default GDK display (none when there is none), in
// device pixels.
std::vector<Monitor> display_monitors();

// Places the window: the decided rectangle (set once more when it landed at
// another size), else centred on the monitor it is on; maximised after when
// the placement says so. Main thread.
shell::ShellResult apply_saved(shell::Window& window, std::span<const Monitor> monitors,
                               const std::optional<WindowPlacement>& saved);

// --- the debounced save ---

// Moves and resizes are saved this long after the first of a burst.
inline constexpr auto kSaveDebounce = std::chrono::milliseconds(800);

struct PlacementSaveState {
  PlacementSlot last_saved;  // what shell.json holds
  std::atomic<bool> save_pending{false};
  // Held for a whole save (the window read, then the file): the debounced
  // save off the main thread and the close's save on it never cross, so
  // an older reading is never written after a newer one.
  std::mutex saving;
};

// On every move or resize: the first of a burst starts a task that waits
// the debounce, clears the flag, then saves; the others ride along. A
// change during the save starts the next cycle.
void schedule_save(const std::shared_ptr<PlacementSaveState>& state, const boost::asio::any_io_executor& ex,
                   std::shared_ptr<core::sync::Clock> clock, std::function<void()> save);

}  // namespace app::winplace
