#include "app/winplace/winplace.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"

namespace app::winplace {

namespace {

constexpr std::int64_t kSideCap = std::numeric_limits<std::int32_t>::max();
// A window is worth restoring on a monitor when this much of its width and
// of its title band lies on it: enough to grab and drag it back.
constexpr std::int64_t kMinOverlapX = 160;
constexpr std::int64_t kTopBand = 40;
constexpr std::int64_t kMinOverlapY = 32;

Area capped(Area a) {
  a.w = std::min(a.w, kSideCap);
  a.h = std::min(a.h, kSideCap);
  return a;
}

std::int64_t overlap(std::int64_t a0, std::int64_t alen, std::int64_t b0, std::int64_t blen) {
  return std::max<std::int64_t>(0, std::min(a0 + alen, b0 + blen) - std::max(a0, b0));
}

std::int64_t intersection(const Area& a, const Area& b) {
  const auto ox = overlap(a.x, a.w, b.x, b.w), oy = overlap(a.y, a.h, b.y, b.h);
  return ox > 0 && oy > 0 ? ox * oy : 0;
}

}  // namespace

std::vector<MonitorAreas> monitor_areas(std::span<const Monitor> monitors) {
  std::vector<MonitorAreas> out;
  for (const auto& m : monitors) {
    const Area bounds = capped(m.geometry);
    const Area work = m.workarea.w != 0 && m.workarea.h != 0 ? capped(m.workarea) : bounds;
    out.push_back(MonitorAreas{bounds, work});
  }
  return out;
}

bool usable(const PlacementRect& r) {
  const auto side = [](std::int32_t s) { return s >= kMinPlacementSide && s <= kMaxPlacementSide; };
  const auto offset = [](std::int32_t o) { return o >= -kMaxPlacementOffset && o <= kMaxPlacementOffset; };
  return side(r.width) && side(r.height) && offset(r.x) && offset(r.y) &&
         std::int64_t{r.x} + r.width <= kSideCap && std::int64_t{r.y} + r.height <= kSideCap;
}

Restore decide(const std::optional<WindowPlacement>& saved, std::span<const MonitorAreas> monitors) {
  if (!saved) return Restore{};
  const bool maximize = saved->maximized;
  if (!saved->rect || !usable(*saved->rect)) return Restore{std::nullopt, maximize};
  const PlacementRect& r = *saved->rect;
  const Area win{r.x, r.y, r.width, r.height};
  const bool meets = std::any_of(monitors.begin(), monitors.end(), [&](const MonitorAreas& m) {
    return overlap(win.x, win.w, m.bounds.x, m.bounds.w) >= kMinOverlapX &&
           overlap(win.y, kTopBand, m.bounds.y, m.bounds.h) >= kMinOverlapY;
  });
  if (!meets) return Restore{std::nullopt, maximize};

  // The work area it overlaps most, else the bounds; the first of equals.
  const Area* target = nullptr;
  std::int64_t best = 0;
  for (const auto& m : monitors)
    if (auto a = intersection(win, m.work); a > best) best = a, target = &m.work;
  if (!target)
    for (const auto& m : monitors)
      if (auto a = intersection(win, m.bounds); a > best) best = a, target = &m.bounds;
  if (!target) return Restore{std::nullopt, maximize};  // met by its band only, with no area in common
  const std::int64_t w = std::min(win.w, target->w), h = std::min(win.h, target->h);
  const std::int64_t x = std::clamp(win.x, target->x, target->x + target->w - w);
  const std::int64_t y = std::clamp(win.y, target->y, target->y + target->h - h);
  return Restore{PlacementRect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(w),
                               static_cast<std::int32_t>(h)},
                 maximize};
}

void schedule_save(const std::shared_ptr<PlacementSaveState>& state, const boost::asio::any_io_executor& ex,
                   std::shared_ptr<core::sync::Clock> clock, std::function<void()> save) {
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
