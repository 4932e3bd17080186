/*
 * Tests the shared state and its free helpers: capture arms, permission decisions, window
 * placement, the settings file and two small text helpers. Time comes from a ManualClock that the
 * tests advance by hand, so the edge of the 10 s arm is met to the nanosecond without real
 * waiting. Tests that touch settings point data_dir at a temporary folder before the first change,
 * then load shell.json again to compare the disk with memory. Log records are read through a
 * ScopedCapture, which has to exist before the call whose records are counted.
 */
#include "app/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/testing/fake_web_shell.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "platform/testing/temp_dir.hpp"

namespace app::brindle_case_app_state_test {
namespace {

using namespace std::chrono_literals;
using core::sync::ManualClock;

// The addresses in the permission cases are spelled out to match this origin, so a change of it
// has to be carried into the rows that expect Allow.
constexpr std::string_view kApp = shell::kAppOrigin;

TEST(CaptureArms, TakeArm) {
  // The limit is inclusive: an arm exactly 10 s old still counts, one nanosecond more and it does
  // not.
  struct Case {
    std::chrono::nanoseconds after;
    bool counts;
  } cases[] = {{0ns, true}, {9999ms, true}, {10s, true}, {10s + 1ns, false}, {10500ms, false}};
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    CaptureArms arms(clock);
    EXPECT_FALSE(arms.take_arm(ArmKind::camera)) << "never armed";
    arms.arm(ArmKind::camera);
    clock->advance(c.after);
    EXPECT_EQ(arms.take_arm(ArmKind::camera), c.counts) << c.after.count();
    EXPECT_FALSE(arms.take_arm(ArmKind::camera)) << "used up either way";
  }
  // The two kinds are apart; a second arm replaces the first.
  auto clock = std::make_shared<ManualClock>();
  CaptureArms arms(clock);
  arms.arm(ArmKind::screen);
  EXPECT_FALSE(arms.take_arm(ArmKind::camera));
  // After both advances the first arm would be 16 s old and the second is 8 s old, so the take
  // succeeds only if the second arm's instant replaced the first.
  clock->advance(8s);
  arms.arm(ArmKind::screen);
  clock->advance(8s);
  EXPECT_TRUE(arms.take_arm(ArmKind::screen));
}

TEST(Permissions, Decisions) {
  const std::vector<std::string> allowed = {std::string(kApp)};
  // Scheme and port belong to the origin: the http row and the :8443 row are denied although their
  // host is the allowed one. Data and empty addresses have no origin that could match.
  struct Case {
    const char* url;
    PermissionKind kind;
    bool armed;
    Decision want;
    bool arm_left;  // a fresh arm is still there afterwards
  } cases[] = {
      {"https://app.brindle.invalid/index.html", PermissionKind::microphone, false, Decision::Allow, false},
      {"https://app.brindle.invalid/", PermissionKind::camera, true, Decision::Allow, false},
      {"https://app.brindle.invalid/", PermissionKind::camera, false, Decision::Deny, false},
      {"https://app.brindle.invalid:8443/", PermissionKind::microphone, false, Decision::Deny, false},
      {"http://app.brindle.invalid/", PermissionKind::microphone, false, Decision::Deny, false},
      {"https://evil.example/", PermissionKind::microphone, false, Decision::Deny, false},
      {"https://evil.example/", PermissionKind::camera, true, Decision::Deny, true},
      {"data:text/html,x", PermissionKind::camera, true, Decision::Deny, true},
      {"", PermissionKind::camera, true, Decision::Deny, true},
      {"https://app.brindle.invalid/", PermissionKind::geolocation, false, Decision::Deny, false},
      {"https://app.brindle.invalid/", PermissionKind::display_capture, true, Decision::Deny, false},
      {"https://app.brindle.invalid/", PermissionKind::notifications, false, Decision::Deny, false},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    CaptureArms arms(clock);
    // The display_capture row gets a fresh screen arm and is still denied: permission_request
    // gives the screen nothing, armed or not.
    if (c.armed) arms.arm(c.kind == PermissionKind::display_capture ? ArmKind::screen : ArmKind::camera);
    // A new capture for each row, so the single record expected below belongs to this row's
    // request.
    base::log::ScopedCapture logs;
    EXPECT_EQ(permission_request(c.url, c.kind, allowed, arms, false), c.want) << c.url << " " << to_string(c.kind);
    // is_fresh looks without taking. A camera request from a foreign or opaque address must leave
    // the arm for the page that asked for it, while an allowed one uses it up.
    EXPECT_EQ(arms.is_fresh(ArmKind::camera), c.arm_left && c.kind == PermissionKind::camera) << c.url;
    auto rec = logs->with_message("permission request");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].target, "Brindle");
    EXPECT_EQ(rec[0].field("kind"), to_string(c.kind));
    EXPECT_EQ(rec[0].field("allowed"), to_string(c.want));
  }
  // The same origin and kind that the first row allows; only deny_mic differs, and it wins over
  // the allowed list.
  auto clock = std::make_shared<ManualClock>();
  CaptureArms arms(clock);
  EXPECT_EQ(permission_request("https://app.brindle.invalid/", PermissionKind::microphone, allowed, arms, true),
            Decision::Deny)
      << "deny_mic";
}

// Records the decisions a policy pushes.
struct Pushed {
  // Guards calls, since a grant is pushed on the test's thread while the denial at an arm's end
  // comes from the runtime.
  std::mutex mu;
  std::vector<std::string> calls;
  PermissionPolicy::Set setter() {
    // The lambda keeps this, so the Pushed must outlive whoever calls it. The test declares it
    // ahead of the policy, which is therefore destroyed first.
    return [this](std::string_view origin, PermissionKind kind, Decision d) {
      std::lock_guard lock(mu);
      calls.push_back(std::string(origin) + " " + std::string(to_string(kind)) + " " + std::string(to_string(d)));
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // Leaves the list empty, so the next look sees only decisions pushed since this one.
    return std::exchange(calls, {});
  }
  // Polls for about 2.5 s at most (500 times 5 ms). When time runs out it gives what has come so
  // far, so the caller's comparison fails with the contents shown instead of hanging.
  std::vector<std::string> wait_for(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (calls.size() >= n) return std::exchange(calls, {});
      }
      std::this_thread::sleep_for(5ms);
    }
    return take();
  }
};

TEST(Permissions, PolicyDecidesAhead) {
  base::Runtime rt(1);
  auto clock = std::make_shared<ManualClock>();
  Pushed pushed;
  const std::string app(kApp), other = "https://other.brindle.invalid";
  PermissionPolicy policy({app, other}, false, clock, rt.executor(), pushed.setter());

  policy.apply_initial();
  auto initial = pushed.take();
  // Two origins times 14 kinds: 28 decisions, all pushed before apply_initial returns.
  ASSERT_EQ(initial.size(), 2 * kPermissionKindCount);
  for (const auto& c : initial) {
    // The spaces on both sides match the kind as a whole word, between origin and decision.
    const bool mic = c.find(" microphone ") != std::string::npos;
    EXPECT_TRUE(c.ends_with(mic ? " Allow" : " Deny")) << c;
  }

  base::log::ScopedCapture logs;
  policy.armed(ArmKind::camera);
  EXPECT_EQ(pushed.take(), (std::vector<std::string>{app + " camera Allow", other + " camera Allow"}));
  // The delayed denial must already be asleep on the clock before time moves; otherwise the
  // advance could pass before its sleep has begun.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // A second arm 6 s later: the first arm's end leaves the camera granted.
  clock->advance(6s);
  policy.armed(ArmKind::camera);
  EXPECT_EQ(pushed.take().size(), 2u);
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  // The clock now stands at 10 s + 1 ns. The first arm, set at 0 s, has ended, but the second, set
  // at 6 s, is only 4 s + 1 ns old, so no denial may be pushed. The next advance reaches 16 s + 1
  // ns, just past the second arm's end.
  clock->advance(4s + 1ns);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(pushed.take().empty());
  clock->advance(6s);
  EXPECT_EQ(pushed.wait_for(2), (std::vector<std::string>{app + " camera Deny", other + " camera Deny"}));
  const auto records = logs->with_message("permission request");
  // Two grants and one denial. A record stands for one change, not for one origin, and the first
  // arm's overtaken end logs nothing.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].field("allowed"), "Deny");

  // Display capture needs the screen-capture gate.
  policy.armed(ArmKind::screen);
  EXPECT_TRUE(pushed.take().empty());
  policy.set_screen_gate(true);
  policy.armed(ArmKind::screen);
  EXPECT_EQ(pushed.take(), (std::vector<std::string>{app + " display-capture Allow", other + " display-capture Allow"}));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(10s + 1ns);
  EXPECT_EQ(pushed.wait_for(2).size(), 2u);
}

TEST(Placement, Capture) {
  using State = testing::FakeWindow::State;
  using R = shell::ScreenRect;
  // Fields a row leaves out keep FakeWindow's defaults, such as the rectangle 100,100,1280,800. So
  // the row "maximised after a placement" shows that the earlier 5,5,900,700 is kept as the place
  // to restore to, not the rectangle the window has while maximised. In "questions fail", an
  // unknown maximised or minimised state counts as false.
  struct Case {
    const char* name;
    std::optional<WindowPlacement> last;
    State window;
    std::optional<WindowPlacement> recorded;  // none: nothing recorded
  } cases[] = {
      {"normal", {}, {.rect = R{-8, 0, 1280, 800}}, WindowPlacement{PlacementRect{-8, 0, 1280, 800}, false}},
      {"minimised", {}, {.minimized = true}, {}},
      {"full screen", {}, {.fullscreen = true}, {}},
      {"maximised, never placed", {}, {.maximized = true}, WindowPlacement{std::nullopt, true}},
      {"maximised after a placement", WindowPlacement{PlacementRect{5, 5, 900, 700}, false}, {.maximized = true},
       WindowPlacement{PlacementRect{5, 5, 900, 700}, true}},
      {"150 px wide", {}, {.rect = R{0, 0, 150, 800}}, {}},
      {"too far out", {}, {.rect = R{1'000'001, 0, 800, 800}}, {}},
      {"size unknown", {}, {.rect = std::nullopt}, {}},
      {"questions fail", {}, {.maximized = std::nullopt, .minimized = std::nullopt, .rect = R{0, 0, 800, 600}},
       WindowPlacement{PlacementRect{0, 0, 800, 600}, false}},
  };
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    AppState state;
    state.data_dir = dir.path();
    testing::FakeWindow window;
    window.set_state(c.window);
    PlacementSlot slot;
    slot.last = c.last;
    capture_window_placement(slot, window, state);
    EXPECT_EQ(state.shell_config().window, c.recorded) << c.name;
    // Nothing else in this loop changes a setting, so the file exists only if the capture recorded
    // something.
    EXPECT_EQ(std::filesystem::exists(dir / "shell.json"), c.recorded.has_value()) << c.name;
    if (c.recorded) {
      EXPECT_EQ(ShellConfig::load(dir.path()).window, c.recorded) << c.name;
    }
  }

  // The same placement twice: one write.
  platform::testing::TempDir dir;
  AppState state;
  state.data_dir = dir.path();
  testing::FakeWindow window;
  PlacementSlot slot;
  capture_window_placement(slot, window, state);
  struct stat first{}, second{};
  ASSERT_EQ(::stat((dir / "shell.json").c_str(), &first), 0);
  capture_window_placement(slot, window, state);
  ASSERT_EQ(::stat((dir / "shell.json").c_str(), &second), 0);
  // A save that renames a new file over shell.json would change the inode number; equal numbers
  // mean the second capture replaced nothing.
  EXPECT_EQ(first.st_ino, second.st_ino);
}

TEST(AppState, LanguageAndFailedSaves) {
  platform::testing::TempDir dir;
  AppState state;
  state.data_dir = dir.path();
  // System is what a fresh config already holds, so this is no change.
  state.set_ui_language(Language::System);
  EXPECT_FALSE(std::filesystem::exists(dir / "shell.json")) << "the same language writes nothing";
  state.set_ui_language(Language::En);
  EXPECT_EQ(ShellConfig::load(dir.path()).lang, Language::En);

  // A data folder that cannot take the file: the change stays in memory.
  state.data_dir = dir / "gone";
  base::log::ScopedCapture logs;
  // The result tells whether the site was newly added, not whether it reached the disk; the failed
  // write shows only as the one warning below.
  EXPECT_TRUE(state.trust_site("a.example.org"));
  EXPECT_TRUE(state.is_trusted_site("a.example.org"));
  auto warn = logs->with_message("shell.json not written");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].target, "Brindle::commands");
  EXPECT_FALSE(warn[0].field("error").empty());
}

TEST(AppState, ChangesFromManyThreadsAllReachTheFile) {
  // The file is written outside the settings lock: an older change's
  // settings must never land after a newer one's.
  platform::testing::TempDir dir;
  AppState state;
  state.data_dir = dir.path();
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&state, t] {
      // The numbers 0 to 39 each occur once (thread 2, step 3 gives s23), so each call adds a new
      // site and must answer true.
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(state.trust_site("s" + std::to_string(t * kEach + i) + ".example.org"));
    });
  // Each trust_site writes before it returns, so once the threads are joined no write is still
  // under way.
  for (auto& t : threads) t.join();
  const auto saved = ShellConfig::load(dir.path()).trusted_sites;
  EXPECT_EQ(saved.size(), std::size_t{kThreads * kEach});
  // Each write holds the whole config, so the file equals memory only if the newest change was
  // written last; an older copy landing later would lack sites.
  EXPECT_EQ(saved, state.shell_config().trusted_sites);
}

TEST(AppState, SmallHelpers) {
  EXPECT_EQ(trim_trailing_slashes("https://a.org///"), "https://a.org");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes("a/b"), "a/b");
  std::string text;
  json::Writer w(text);
  json::write_tree(w, update_failure_value("in_call"));
  // Compared as text, so the order of the keys is checked too.
  EXPECT_EQ(text, R"({"reason":"in_call","state":"failed"})");
}

}  // namespace
}  // namespace app
