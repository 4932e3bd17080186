/*
 * Decides where the main window opens and moves it there, and groups later moves into single
 * saves. Monitors are first turned into capped areas; the decision and the first size are then
 * plain arithmetic on 64-bit values, narrowed to 32 bits at the end. Applying a placement runs
 * that decision against the live window, with centring as the fallback. The save part shares one
 * flag between its callers and the waiting task.
 */
#include "app/winplace/winplace.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gdk/gdk.h>

#include "base/log.hpp"

namespace app::winplace {

namespace {

// Keeps a side within the 32-bit rectangles the results are narrowed to.
constexpr std::int64_t kSideCap = std::numeric_limits<std::int32_t>::max();
// A window is worth restoring on a monitor when this much of its width and
// of its title band lies on it: enough to grab and drag it back.
constexpr std::int64_t kMinOverlapX = 160;
// Counted from the window's top edge: at y = -8 above a monitor starting at 0, 32 of the 40 pixels
// are left and it passes; at y = -9 it does not.
constexpr std::int64_t kTopBand = 40;
constexpr std::int64_t kMinOverlapY = 32;

Area capped(Area a) {
  a.w = std::min(a.w, kSideCap);
  a.h = std::min(a.h, kSideCap);
  return a;
}

// Length shared by two stretches, 0 when they are apart: 1700 with length 1280 against 0 with
// length 1920 gives 1920 - 1700 = 220.
std::int64_t overlap(std::int64_t a0, std::int64_t alen, std::int64_t b0, std::int64_t blen) {
  return std::max<std::int64_t>(0, std::min(a0 + alen, b0 + blen) - std::max(a0, b0));
}

// With sides below 2^31 the product stays below 2^62 and fits.
std::int64_t intersection(const Area& a, const Area& b) {
  const auto ox = overlap(a.x, a.w, b.x, b.w), oy = overlap(a.y, a.h, b.y, b.h);
  return ox > 0 && oy > 0 ? ox * oy : 0;
}

}  // namespace

std::vector<MonitorAreas> monitor_areas(std::span<const Monitor> monitors) {
  std::vector<MonitorAreas> out;
  for (const auto& m : monitors) {
    const Area bounds = capped(m.geometry);
    // One zero side is enough to make the work area count as empty.
    const Area work = m.workarea.w != 0 && m.workarea.h != 0 ? capped(m.workarea) : bounds;
    out.push_back(MonitorAreas{bounds, work});
  }
  return out;
}

// With a work area of 1920 by 1040 at 0,0, a saved 1280 by 800 at 1700,100 shares 220 pixels of
// width and is accepted; x is then pulled back to 1920 - 1280 = 640 and y stays 100. At 1800 only
// 120 pixels are shared, so the rectangle is dropped.
Restore decide(const std::optional<WindowPlacement>& saved, std::span<const MonitorAreas> monitors) {
  if (!saved) return Restore{};
  // Kept apart from the rectangle: a window saved as maximised is maximised even when its
  // rectangle is dropped.
  const bool maximize = saved->maximized;
  if (!saved->rect || !usable_placement(*saved->rect)) return Restore{std::nullopt, maximize};
  const PlacementRect& r = *saved->rect;
  const Area win{r.x, r.y, r.width, r.height};
  // Tested against the bounds, so a title band under a panel still counts; the fitting below moves
  // it into the work area.
  const bool meets = std::any_of(monitors.begin(), monitors.end(), [&](const MonitorAreas& m) {
    return overlap(win.x, win.w, m.bounds.x, m.bounds.w) >= kMinOverlapX &&
           overlap(win.y, kTopBand, m.bounds.y, m.bounds.h) >= kMinOverlapY;
  });
  if (!meets) return Restore{std::nullopt, maximize};

  // The work area it overlaps most, else the bounds; the first of equals.
  const Area* target = nullptr;
  // Starting at 0 with a strict comparison leaves out monitors without overlap and keeps the
  // earlier one of equals.
  std::int64_t best = 0;
  for (const auto& m : monitors)
    if (auto a = intersection(win, m.work); a > best) best = a, target = &m.work;
  if (!target)
    for (const auto& m : monitors)
      if (auto a = intersection(win, m.bounds); a > best) best = a, target = &m.bounds;
  if (!target) return Restore{std::nullopt, maximize};  // met by its band only, with no area in common
  // Shrunk before it is moved: std::clamp needs its upper limit not to be below the lower one,
  // which holds only when the window fits the target.
  const std::int64_t w = std::min(win.w, target->w), h = std::min(win.h, target->h);
  const std::int64_t x = std::clamp(win.x, target->x, target->x + target->w - w);
  const std::int64_t y = std::clamp(win.y, target->y, target->y + target->h - h);
  return Restore{PlacementRect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(w),
                               static_cast<std::int32_t>(h)},
                 maximize};
}

std::optional<PlacementRect> first_rect(std::span<const MonitorAreas> monitors) {
  if (monitors.empty()) return std::nullopt;
  const Area& a = monitors.front().work;
  // At least 1, so a tiny work area still gives a valid size. For 1366 by 728 at 0,0 the result is
  // 1280 by 728 - 64 = 664, placed at 43,32.
  const std::int64_t w = std::clamp<std::int64_t>(a.w, 1, kFirstWidth);
  const std::int64_t h = std::clamp<std::int64_t>(a.h - kFrameAllowance, 1, kFirstHeight);
  return PlacementRect{static_cast<std::int32_t>(a.x + (a.w - w) / 2), static_cast<std::int32_t>(a.y + (a.h - h) / 2),
                       static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

std::vector<std::string> launch_args(const std::optional<PlacementRect>& rect) {
  if (!rect) return {};
  return {"--window-position=" + std::to_string(rect->x) + "," + std::to_string(rect->y),
          "--window-size=" + std::to_string(rect->width) + "," + std::to_string(rect->height)};
}

std::vector<Monitor> display_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    // GDK 3 measures in application pixels; a monitor of 960 by 540 at scale 2 is 1920 by 1080
    // device pixels. Positions are scaled by the monitor's own factor too.
    const std::int64_t s = std::max(1, gdk_monitor_get_scale_factor(m));
    out.push_back(Monitor{{g.x * s, g.y * s, g.width * s, g.height * s}, {w.x * s, w.y * s, w.width * s, w.height * s}});
  }
  return out;
}

namespace {

// The work area of the monitor under the window's centre (the first one
// when none is), and the window centred in it.
std::optional<shell::ScreenRect> centred(std::span<const MonitorAreas> monitors, const shell::ScreenRect& now) {
  if (monitors.empty()) return std::nullopt;
  // Widened first, since a position plus half a side may pass the 32-bit range.
  const std::int64_t cx = std::int64_t{now.x} + now.width / 2, cy = std::int64_t{now.y} + now.height / 2;
  const Area* area = &monitors.front().work;
  for (const auto& m : monitors)
    if (cx >= m.bounds.x && cx < m.bounds.x + m.bounds.w && cy >= m.bounds.y && cy < m.bounds.y + m.bounds.h) {
      area = &m.work;
      break;
    }
  const std::int64_t w = std::min<std::int64_t>(now.width, area->w), h = std::min<std::int64_t>(now.height, area->h);
  return shell::ScreenRect{static_cast<std::int32_t>(area->x + (area->w - w) / 2),
                           static_cast<std::int32_t>(area->y + (area->h - h) / 2), static_cast<std::int32_t>(w),
                           static_cast<std::int32_t>(h)};
}

}  // namespace

// The first failed request ends the placing and is returned, so the window may then be moved but
// not maximised.
shell::ShellResult apply_saved(shell::Window& window, std::span<const Monitor> monitors,
                               const std::optional<WindowPlacement>& saved) {
  const auto areas = monitor_areas(monitors);
  const Restore r = decide(saved, areas);
  base::log::info("Brindle::winplace", "window placement",
                  {{"monitors", static_cast<std::uint64_t>(monitors.size())}, {"restored", r.rect.has_value()}});
  if (r.rect) {
    const shell::ScreenRect target{r.rect->x, r.rect->y, r.rect->width, r.rect->height};
    if (auto s = window.set_outer_rect(target); !s) return s;
    auto landed = window.outer_rect();
    if (!landed) return std::unexpected(shell::ShellError{shell::ShellError::Kind::refused, "the window size cannot be read"});
    // A window that landed at another size (another monitor's scale): once more.
    if (landed->width != target.width || landed->height != target.height) {
      // Tried once only, so a window that refuses the size cannot cause a loop; the second size is
      // read but not compared.
      if (auto s = window.set_outer_rect(target); !s) return s;
      if (!window.outer_rect())
        return std::unexpected(shell::ShellError{shell::ShellError::Kind::refused, "the window size cannot be read"});
    }
  } else if (auto now = window.outer_rect()) {
    if (auto c = centred(areas, *now))
      if (auto s = window.set_outer_rect(*c); !s) return s;
  }
  // Comes last, so that the normal rectangle is set before the window is maximised.
  if (r.maximize)
    if (auto s = window.maximize(); !s) return s;
  return {};
}

void schedule_save(const std::shared_ptr<PlacementSaveState>& state, const boost::asio::any_io_executor& ex,
                   std::shared_ptr<core::sync::Clock> clock, std::function<void()> save) {
  // The exchange sets the flag and gives its old value in one step, so of several threads just one
  // starts the task. Moves at 0, 300 and 700 ms lead to one save at about 800 ms: later moves do
  // not push it back.
  if (state->save_pending.exchange(true)) return;
  boost::asio::co_spawn(
      ex,
      [state, clock = std::move(clock), save = std::move(save)]() -> boost::asio::awaitable<void> {
        co_await clock->sleep_for(kSaveDebounce);
        // Down before the save: a change while it runs starts the next cycle.
        state->save_pending = false;
        save();
      },
      boost::asio::detached);
}

}  // namespace app::winplace
