#pragma once
// The notice window: why the program cannot start, shown before the web
// view exists. A dark, fixed-size window with a heading, the wrapped
// message and one default button; it runs a loop of its own and returns
// once it is closed (the button, Enter, Escape, the close box, Alt+F4).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/dialogs.hpp"

namespace app::msgwin {

// Measures at scale 1 (96 dots per inch), in pixels.
inline constexpr int kWidth = 620;
inline constexpr int kHeight = 300;
inline constexpr int kMargin = 24;
inline constexpr int kHeadingHeight = 32;
inline constexpr int kHeadingGap = 8;
inline constexpr int kMessageBottom = 64;  // the message box ends this far above the bottom
inline constexpr int kButtonWidth = 112;
inline constexpr int kButtonHeight = 34;
inline constexpr int kButtonRight = 24;
inline constexpr int kButtonBottom = 20;
inline constexpr int kHeadingFont = 20;
inline constexpr int kMessageFont = 15;

// The scale of a screen resolution: dots per inch over 96, never below 1
// (an unknown resolution is 96).
float scale_of_dpi(double dpi);

// n logical pixels at the scale, rounded half away from zero, saturated to
// 32 bits (NaN is 0).
std::int32_t px(float scale, int n);

struct Layout {
  float scale = 1.0F;
  // The window: placed in the area's middle, never larger than the area
  // and never smaller than 1 × 1.
  platform::ScreenRect window;
  std::int32_t margin = 0;
  std::int32_t heading_height = 0;
  std::int32_t gap = 0;
  std::int32_t message_bottom = 0;
  std::int32_t button_width = 0;
  std::int32_t button_height = 0;
  std::int32_t button_right = 0;
  std::int32_t button_bottom = 0;
  std::int32_t heading_font = 0;  // pixel heights
  std::int32_t message_font = 0;
  bool operator==(const Layout&) const = default;
};

// The notice's layout at the scale: centred in `placement` when one is
// given, else on a screen of `screen` size at 0, 0 (a screen smaller than
// the window leaves it whole, at 0, 0).
Layout notice_layout(float scale, const std::optional<platform::ScreenRect>& placement, std::int32_t screen_width,
                     std::int32_t screen_height);

// Shows the notice; GTK must have been started on this thread. With a
// placement it never takes the focus.
void show_notice(const std::string& heading, const std::string& message, const std::string& button,
                 std::optional<platform::ScreenRect> placement);

}  // namespace app::msgwin
