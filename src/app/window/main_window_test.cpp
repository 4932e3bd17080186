#include "app/window/main_window.hpp"

#include <gtest/gtest.h>

#include "app/testing/fake_web_shell.hpp"

namespace app::window {
namespace {

using shell::ScreenRect;
using shell::ScreenSize;

TEST(MinSize, TheClientAreaKeepsItsMinimum) {
  struct Case {
    const char* name;
    ScreenRect outer;
    ScreenSize client;
    double scale;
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

}  // namespace
}  // namespace app::window
