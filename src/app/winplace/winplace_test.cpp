/*
 * Pins down how a saved window placement becomes a window rectangle, and when changes to it are
 * saved. The table tests feed saved placements and monitor areas to the placement functions and
 * compare whole results, so a moved limit shows up as one named case. The apply tests go through a
 * fake window that records its requests, which makes their order and number part of the check. The
 * debounce tests drive a hand-moved clock and an io_context polled on the test's own thread, so
 * save times are exact and no real waiting is involved.
 */
#include "app/winplace/winplace.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/testing/fake_web_shell.hpp"

namespace app::winplace::brindle_case_app_winplace_winplace_test {
namespace {

// Two 1920×1080 monitors side by side, each with a 40 px panel at the bottom.
const Monitor kLeft{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
// Starts at x = 1920, exactly where kLeft ends, so a rectangle across that line has a share on
// both.
const Monitor kRight{{1920, 0, 1920, 1080}, {1920, 0, 1920, 1040}};

WindowPlacement at(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, bool max = false) {
  return WindowPlacement{PlacementRect{x, y, w, h}, max};
}

// An extent of 1LL << 40 is cut to 2147483647, the largest 32-bit signed value. The second
// monitor's work area has no height, so its bounds stand in for it, as with the zero width of the
// first.
TEST(MonitorAreas, CapsAndEmptyWorkAreas) {
  const Monitor raw[] = {{{0, 0, 1LL << 40, 100}, {0, 0, 0, 50}}, {{5, 5, 10, 10}, {6, 6, 8, 0}}};
  const auto got = monitor_areas(raw);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bounds, (Area{0, 0, 2147483647, 100}));
  EXPECT_EQ(got[0].work, got[0].bounds);  // a zero-wide work area is none
  EXPECT_EQ(got[1].work, (Area{5, 5, 10, 10}));
}

TEST(Decide, RestoreAndFit) {
  const Monitor both[] = {kLeft, kRight};
  const Monitor one[] = {kLeft};
  const auto areas2 = monitor_areas(both);
  const auto areas1 = monitor_areas(one);
  struct Case {
    const char* name;
    std::optional<WindowPlacement> saved;
    // A view into areas1 or areas2, which must outlive the table.
    std::span<const MonitorAreas> monitors;
    Restore expected;
  };
  // An empty rectangle in the expected result: no saved position is used, though the maximized
  // flag is still carried over.
  const std::optional<PlacementRect> centred;
  // Cases sit on both sides of a limit. At x = 1761 a window shows 1920 - 1761 = 159 px and is
  // dropped; one more pixel keeps it. At y = 1045 it lies inside the bounds but below the work
  // area, so it moves up to 1040 - 600 = 480. At x = 1520 a width of 1000 leaves 400 px left and
  // 600 right, so the right monitor takes it; at 1420 it is 500 each and the first monitor listed
  // wins, giving x = 1920 - 1000 = 920.
  const Case cases[] = {
      {"no placement", std::nullopt, areas2, {centred, false}},
      {"no rect, maximized", WindowPlacement{std::nullopt, true}, areas2, {centred, true}},
      {"inside", at(100, 100, 800, 600), areas2, {PlacementRect{100, 100, 800, 600}, false}},
      {"inside, maximized", at(100, 100, 800, 600, true), areas2, {PlacementRect{100, 100, 800, 600}, true}},
      {"159 px on screen", at(1920 - 159, 100, 800, 600), areas1, {centred, false}},
      {"160 px on screen", at(1920 - 160, 100, 800, 600), areas1, {PlacementRect{1120, 100, 800, 600}, false}},
      {"8 px above the top", at(100, -8, 800, 600), areas1, {PlacementRect{100, 0, 800, 600}, false}},
      {"9 px above the top", at(100, -9, 800, 600), areas1, {centred, false}},
      {"9 px above, maximized", at(100, -9, 800, 600, true), areas1, {centred, true}},
      {"larger than the work area", at(50, 50, 3000, 2000), areas1, {PlacementRect{0, 0, 1920, 1040}, false}},
      {"in the panel strip only", at(100, 1045, 800, 600), areas1, {PlacementRect{100, 480, 800, 600}, false}},
      {"straddling, more on the right", at(1520, 100, 1000, 600), areas2, {PlacementRect{1920, 100, 1000, 600}, false}},
      {"straddling, exact tie", at(1420, 100, 1000, 600), areas2, {PlacementRect{920, 100, 1000, 600}, false}},
      {"no monitors", at(100, 100, 800, 600), {}, {centred, false}},
      {"199 px wide", at(100, 100, 199, 600), areas1, {centred, false}},
      {"at x = 1,000,001", at(1000001, 100, 800, 600), areas1, {centred, false}},
      {"below every monitor", at(100, 5000, 800, 600), areas2, {centred, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.saved, c.monitors), c.expected) << c.name;
}

TEST(ApplySaved, WindowRequests) {
  const Monitor both[] = {kLeft, kRight};
  struct Case {
    const char* name;
    std::optional<WindowPlacement> saved;
    int skew;  // the first set lands this much off in size
    std::vector<std::string> requests;
  };
  // The centred position comes from the work area: (1920 - 1280) / 2 = 320 and (1040 - 800) / 2 =
  // 120. Maximize follows the rectangle, and a wrong landing size repeats the same request once,
  // not until it fits.
  const Case cases[] = {
      // The fake window stands 1280×800 at 100,100: centred in the left work area.
      {"nothing saved", std::nullopt, 0, {"set_outer_rect 320,120,1280,800"}},
      {"no rect, maximized", WindowPlacement{std::nullopt, true}, 0, {"set_outer_rect 320,120,1280,800", "maximize"}},
      {"restored", at(2000, 100, 900, 700), 0, {"set_outer_rect 2000,100,900,700"}},
      {"restored, maximized", at(2000, 100, 900, 700, true), 0, {"set_outer_rect 2000,100,900,700", "maximize"}},
      {"landed at another size: once more", at(2000, 100, 900, 700), 3,
       {"set_outer_rect 2000,100,900,700", "set_outer_rect 2000,100,900,700"}},
      {"off screen: centred", at(9000, 9000, 900, 700), 0, {"set_outer_rect 320,120,1280,800"}},
  };
  for (const auto& c : cases) {
    testing::FakeWindow w;
    if (c.skew) w.skew_sizes(c.skew);
    EXPECT_TRUE(apply_saved(w, both, c.saved)) << c.name;
    EXPECT_EQ(w.requests(), c.requests) << c.name;
  }
  // A failing request ends it with that error.
  testing::FakeWindow w;
  // The saved placement is maximized, so success would take two requests. A count of one shows
  // that maximize is not sent after the failed rectangle.
  w.fail_requests(shell::ShellError{shell::ShellError::Kind::refused, "no"});
  auto r = apply_saved(w, both, at(2000, 100, 900, 700, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "no");
  EXPECT_EQ(w.requests().size(), 1u);
}

// The wanted 1280×800 is centred in the first work area and shrunk where it does not fit. On the
// small screen the work area runs from y = 24 for 744 px; the result keeps 32 px free above and
// below, so y = 24 + 32 = 56 and the height is 744 - 64 = 680.
TEST(FirstRect, FitsTheFirstWorkArea) {
  struct Case {
    const char* name;
    std::vector<MonitorAreas> monitors;
    std::optional<PlacementRect> expected;
  } cases[] = {
      {"no monitor", {}, std::nullopt},
      {"room enough", {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}}, PlacementRect{320, 140, 1280, 800}},
      // The caption above the bounds stays on the screen.
      {"a short screen", {{{0, 0, 1600, 1000}, {0, 0, 1600, 1000}}}, PlacementRect{160, 100, 1280, 800}},
      {"a small screen", {{{0, 0, 1024, 768}, {0, 24, 1024, 744}}}, PlacementRect{0, 56, 1024, 680}},
      {"the first monitor's work area", {{{1920, 0, 1920, 1080}, {1920, 0, 1920, 1040}}, {{0, 0, 800, 600}, {0, 0, 800, 600}}},
       PlacementRect{2240, 120, 1280, 800}},
  };
  for (const auto& c : cases) EXPECT_EQ(first_rect(c.monitors), c.expected) << c.name;
}

// A negative coordinate goes into the argument with its sign, and no rectangle gives no arguments
// at all.
TEST(LaunchArgs, TheRectangleOnTheCommandLine) {
  EXPECT_EQ(launch_args(PlacementRect{-10, 20, 1300, 900}),
            (std::vector<std::string>{"--window-position=-10,20", "--window-size=1300,900"}));
  EXPECT_TRUE(launch_args(std::nullopt).empty());
}

// The limits themselves are accepted: 200 and 32768 for a size, 1,000,000 either way for a
// position. One step beyond is refused, and one bad value is enough to refuse the rectangle.
TEST(Usable, TheRule) {
  struct Case {
    PlacementRect r;
    bool ok;
  };
  const Case cases[] = {
      {{0, 0, 200, 200}, true},          {{0, 0, 199, 200}, false},          {{0, 0, 200, 32769}, false},
      {{-1000000, 1000000, 32768, 32768}, true}, {{-1000001, 0, 300, 300}, false},
      {{0, 1000001, 300, 300}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_placement(c.r), c.ok) << c.r.x << "," << c.r.y << " " << c.r.width << "x" << c.r.height;
}

// Runs schedule_save against manual time. The save callback captures this, so the object must stay
// in place while a save is pending.
struct Debounce {
  boost::asio::io_context io;
  std::shared_ptr<core::sync::ManualClock> clock = std::make_shared<core::sync::ManualClock>();
  core::sync::Clock::time_point start = clock->now();
  std::shared_ptr<PlacementSaveState> state = std::make_shared<PlacementSaveState>();
  std::vector<std::int64_t> saves;  // when each save ran, in ms from the start
  std::function<void()> on_save;

  std::int64_t elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
  }
  void change() {
    schedule_save(state, io.get_executor(), clock, [this] {
      // The time is noted before on_save runs, so a change made from there cannot alter it.
      saves.push_back(elapsed());
      if (on_save) on_save();
    });
    // An io_context that ran out of work stays stopped, and poll would then return at once;
    // restart clears that.
    io.restart();
    io.poll();
  }
  // Takes an absolute time from the start, not a duration. Steps of 1 ms let a due save run in its
  // own millisecond; one big jump would record the time jumped to.
  void run_to(std::int64_t ms) {
    while (elapsed() < ms) {
      clock->advance(std::chrono::milliseconds(1));
      io.restart();
      io.poll();
    }
  }
};

// Changes come at 0, 50, ... 450 ms, yet the save runs at 800: the delay counts from the first
// change and later ones do not push it back. Counted from the last it would be 1250.
TEST(Debounce, TenMovesInHalfASecondSaveOnce) {
  Debounce d;
  for (int i = 0; i < 10; ++i) {
    d.change();
    d.run_to(50 * (i + 1));
  }
  d.run_to(799);
  EXPECT_TRUE(d.saves.empty());
  d.run_to(2000);
  EXPECT_EQ(d.saves, (std::vector<std::int64_t>{800}));
}

TEST(Debounce, AChangeDuringTheSaveStartsTheNextCycle) {
  Debounce d;
  // The change comes in while the save runs (the flag is already down).
  bool once = true;
  d.on_save = [&] {
    // The exchange lets just the first save make a change; otherwise each save would start another
    // cycle and more would follow before 3000 ms.
    if (std::exchange(once, false)) d.change();
  };
  d.change();
  d.run_to(3000);
  EXPECT_EQ(d.saves, (std::vector<std::int64_t>{800, 1600}));
  EXPECT_FALSE(d.state->save_pending);
}

// The second delay counts from the new change: 900 + 800 = 1700.
TEST(Debounce, AMoveAfterASaveSavesAgain) {
  Debounce d;
  d.change();
  d.run_to(900);
  d.change();  // 100 ms after the save
  d.run_to(3000);
  EXPECT_EQ(d.saves, (std::vector<std::int64_t>{800, 1700}));
}

}  // namespace
}  // namespace app::winplace
