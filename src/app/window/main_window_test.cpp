/*
 * Checks the minimum-size arithmetic, the rule for when a small window is set back, the text of a
 * rectangle and the browser's names for each permission kind. The tests are tables of cases whose
 * failures print the case or the name. Only the set-back test needs a window, and it uses a fake
 * that records the requests made to it; the others call functions that answer from their arguments
 * alone.
 */
#include "app/window/main_window.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

#include "app/testing/fake_web_shell.hpp"

namespace app::window::brindle_case_app_window_main_window_test {
namespace {

using shell::ScreenRect;
using shell::ScreenSize;

// The frame is the outer size less the client size times the scale, and it is added to the scaled
// minimum. At scale 2 the frame is 820 - 2*400 = 20 wide and 660 - 2*300 = 60 high, so the fix is
// 2*940 + 20 = 1900 by 2*560 + 60 = 1180. The position stays as it was.
TEST(MinSize, TheClientAreaKeepsItsMinimum) {
  struct Case {
    const char* name;
    ScreenRect outer;
    ScreenSize client;
    double scale;
    // None means that the window is large enough and must not be touched.
    std::optional<ScreenRect> fix;
  };
  const Case cases[] = {
      {"large enough", {10, 20, 1280, 830}, {1280, 800}, 1.0, std::nullopt},
      {"exactly the minimum", {10, 20, 940, 590}, {940, 560}, 1.0, std::nullopt},
      {"too narrow: the frame is kept", {10, 20, 616, 639}, {600, 600}, 1.0, ScreenRect{10, 20, 956, 639}},
      {"too low", {0, 0, 1000, 430}, {1000, 400}, 1.0, ScreenRect{0, 0, 1000, 590}},
      {"both, at scale 2", {5, 5, 820, 660}, {400, 300}, 2.0, ScreenRect{5, 5, 1900, 1180}},
      {"one pixel short", {0, 0, 939, 560}, {939, 560}, 1.0, ScreenRect{0, 0, 940, 560}},
      {"an unknown scale counts as 1", {0, 0, 900, 500}, {900, 500}, 0.0, ScreenRect{0, 0, 940, 560}},
  };
  for (const auto& c : cases) EXPECT_EQ(min_size_fix(c.outer, c.client, c.scale), c.fix) << c.name;
}

TEST(MinSize, OnlyANormalWindowIsSetBack) {
  struct Case {
    const char* name;
    // An empty value stands for a state that could not be read; it must block the set-back just as
    // true does.
    std::optional<bool> maximized, minimized, fullscreen;
    bool set_back;
  };
  const Case cases[] = {
      {"normal", false, false, false, true},
      {"maximised", true, false, false, false},
      {"minimised", false, true, false, false},
      {"full screen", false, false, true, false},
      {"cannot tell", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    // Its viewport is the outer size: the fake has no frame.
    struct Small : testing::FakeWindow {
      // Below 940 by 560 on both sides, so the window state alone decides whether a request is
      // made.
      std::optional<ScreenSize> client_size() const override { return ScreenSize{800, 500}; }
    } w;
    auto s = w.state();
    s.rect = ScreenRect{0, 0, 800, 500};
    s.maximized = c.maximized;
    s.minimized = c.minimized;
    s.fullscreen = c.fullscreen;
    w.set_state(s);
    keep_min_size(w);
    const auto requests = w.requests();
    EXPECT_EQ(requests.size(), c.set_back ? 1u : 0u) << c.name;
  }
}

TEST(RectText, AsTheCommandLineWritesIt) {
  EXPECT_EQ(rect_text(PlacementRect{10, 20, 1300, 900}), "10,20,1300,900");
  EXPECT_EQ(rect_text(PlacementRect{-5, 0, 200, 200}), "-5,0,200,200");
}

// The names chromium takes in Browser.setPermission (read off chromium 156:
// it refuses the others with "Invalid PermissionDescriptor name").
TEST(PermissionDescriptors, EveryKindByTheNamesTheBrowserTakes) {
  using K = PermissionKind;
  const struct {
    K kind;
    std::vector<std::string_view> names;
  } cases[] = {
      {K::microphone, {"microphone"}},
      {K::camera, {"camera"}},
      {K::clipboard_read, {"clipboard-read"}},
      {K::display_capture, {"display-capture"}},
      {K::sensors, {"accelerometer", "gyroscope", "magnetometer", "ambient-light-sensor"}},
      {K::local_fonts, {"local-fonts"}},
      {K::window_management, {"window-management"}},
      {K::pointer_lock, {"pointer-lock"}},
      {K::media_key_system_access, {}},
      {K::automatic_downloads, {}},
      {K::file_system_access, {}},
  };
  for (const auto& c : cases) {
    const auto got = permission_descriptors(c.kind);
    EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), c.names) << to_string(c.kind);
  }
  // The last three kinds have no name at all, while "sensors" is refused because that kind is
  // asked for by four separate names.
  const std::set<std::string_view> refused = {"sensors", "media-key-system-access", "automatic-downloads",
                                              "file-system-access"};
  // Runs over the kinds by number, so a kind added without a row in the table above is still
  // checked.
  for (std::size_t i = 0; i < kPermissionKindCount; ++i)
    for (const auto name : permission_descriptors(static_cast<K>(i))) EXPECT_FALSE(refused.contains(name)) << name;
}

}  // namespace
}  // namespace app::window
