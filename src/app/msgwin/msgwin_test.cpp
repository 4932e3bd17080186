/*
 * Checks the notice window's arithmetic with tables of inputs and expected results. It calls only
 * scale_of_dpi, px and notice_layout, so it needs neither a display nor a started GTK. The cases
 * cover scaling with the resolution, centring in a placement or on a screen, and rounding at the
 * limits.
 */
#include "app/msgwin/msgwin.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace app::msgwin::brindle_case_app_msgwin_msgwin_test {
namespace {

using platform::ScreenRect;

TEST(NoticeLayout, ScalesWithTheResolution) {
  struct Case {
    double dpi;
    ScreenRect window;  // on a 1920 × 1080 screen, no placement
    std::int32_t heading_font, message_font, margin, button_w, button_h;
  };
  // The row for 120 has scale 1.25: the width is 620 * 1.25 = 775 and x is (1920 - 775) / 2 = 572,
  // the half dropped by integer division. The message font is 18.75, rounded to 19.
  const Case cases[] = {
      {96, {650, 390, 620, 300}, 20, 15, 24, 112, 34},
      {120, {572, 352, 775, 375}, 25, 19, 30, 140, 43},
      {144, {495, 315, 930, 450}, 30, 23, 36, 168, 51},
      {72, {650, 390, 620, 300}, 20, 15, 24, 112, 34},  // never below 1
      {0, {650, 390, 620, 300}, 20, 15, 24, 112, 34},   // unknown: 96
  };
  for (const auto& c : cases) {
    const Layout l = notice_layout(scale_of_dpi(c.dpi), std::nullopt, 1920, 1080);
    EXPECT_EQ(l.window, c.window) << c.dpi;
    EXPECT_EQ(l.heading_font, c.heading_font) << c.dpi;
    EXPECT_EQ(l.message_font, c.message_font) << c.dpi;
    EXPECT_EQ(l.margin, c.margin) << c.dpi;
    EXPECT_EQ(l.button_width, c.button_w) << c.dpi;
    EXPECT_EQ(l.button_height, c.button_h) << c.dpi;
  }
}

TEST(NoticeLayout, CentredInItsArea) {
  struct Case {
    const char* name;
    std::optional<ScreenRect> placement;
    std::int32_t screen_w, screen_h;
    ScreenRect window;
  };
  // A placement smaller than the window shrinks it, while a screen smaller than the window does
  // not. The last row ends exactly at the top of the 32-bit range and must come back unchanged.
  const Case cases[] = {
      {"a smaller placement", ScreenRect{40, 60, 300, 200}, 1920, 1080, {40, 60, 300, 200}},
      {"a larger placement", ScreenRect{100, 50, 1000, 800}, 1920, 1080, {290, 300, 620, 300}},
      {"an empty placement", ScreenRect{7, 9, 0, 0}, 1920, 1080, {7, 9, 1, 1}},
      {"the screen", std::nullopt, 1920, 1080, {650, 390, 620, 300}},
      {"a screen smaller than the window", std::nullopt, 400, 200, {0, 0, 620, 300}},
      {"no screen known", std::nullopt, 0, 0, {0, 0, 620, 300}},
      {"at the edge of the range", ScreenRect{std::numeric_limits<std::int32_t>::max() - 10, 0, 10, 10}, 0, 0,
       {std::numeric_limits<std::int32_t>::max() - 10, 0, 10, 10}},
  };
  for (const auto& c : cases) EXPECT_EQ(notice_layout(1.0F, c.placement, c.screen_w, c.screen_h).window, c.window) << c.name;
}

TEST(NoticeLayout, PixelsRoundHalfAwayFromZeroAndSaturate) {
  struct Case {
    float scale;
    int n;
    std::int32_t px;
  };
  // 20 * 1e30 is still a finite float but far outside 32 bits, so these rows reach the saturating
  // branches rather than infinity.
  const Case cases[] = {
      {1.25F, 34, 43},  // 42.5
      {1.5F, 15, 23},   // 22.5
      {1.25F, -34, -43},
      {1e30F, 20, std::numeric_limits<std::int32_t>::max()},
      {-1e30F, 20, std::numeric_limits<std::int32_t>::min()},
      {std::nanf(""), 20, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(px(c.scale, c.n), c.px) << c.scale << " " << c.n;
}

}  // namespace
}  // namespace app::msgwin
