/*
 * Table-driven checks of three start-up helpers: the name test for web view variables, the
 * prelude's changes to the environment, and the mapping of a forget result to its report. The
 * prelude test works on the real process environment, setting variables before the call and
 * reading them back with getenv afterwards. The other two call their function on fixed values and
 * compare what it returns.
 */
#include "app/entry.hpp"

#include "platform/testing/scoped_env.hpp"

#include <gtest/gtest.h>

namespace app::entry::brindle_case_app_entry_test {
namespace {

TEST(Entry, WebViewVariableNames) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", true},
      {"WebView2_additionalBrowserArguments", true},
      {"webview2_", true},
      {"WEBVIEW2", false},   // 8 bytes
      {"WEBVIEW2X", false},  // the ninth byte is no underscore
      {"XWEBVIEW2_A", false},
      {"WEBVIEW2_\xff", false},  // not text
  };
  for (const auto& c : cases) EXPECT_EQ(is_webview2_env_var(c.name), c.want) << c.name;
}

// Just the exact text "1" counts as a restart: "1 " with a trailing blank, "0" and an empty value
// do not. The null row is the unset case. Whatever the value was, the marker must be gone
// afterwards.
TEST(Entry, PreludeRemovesTheWebViewSettingsAndTheRestartMarker) {
  struct Case {
    const char* marker;
    bool restarted;
  } cases[] = {{"1", true}, {"0", false}, {"1 ", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    platform::testing::ScopedEnv env;
    // Set again for each case, because prepare_process removes this variable and the marker from
    // the environment.
    env.set("WebView2_AdditionalBrowserArguments", "--x");
    // Eight bytes, one short of the "webview2_" prefix, so the prelude must leave it in place.
    env.set("WEBVIEW2", "kept");
    env.set("BRINDLE_RESTARTED", c.marker);
    const Prelude p = prepare_process();
    EXPECT_EQ(p.restarted, c.restarted) << (c.marker ? c.marker : "unset");
    EXPECT_EQ(p.removed_webview_vars, std::vector<std::string>{"WebView2_AdditionalBrowserArguments"});
    EXPECT_EQ(std::getenv("WebView2_AdditionalBrowserArguments"), nullptr);
    EXPECT_STREQ(std::getenv("WEBVIEW2"), "kept");
    EXPECT_EQ(std::getenv("BRINDLE_RESTARTED"), nullptr);
  }
}

// A profile forgotten with revoked=false still clears the shell data but ends with code 4 instead
// of 0. The error row is the one that leaves the data uncleared.
TEST(Entry, ForgetReport) {
  using core::profile::ForgetOutcome;
  struct Case {
    std::expected<ForgetOutcome, core::CoreError> result;
    ForgetReport want;
  } cases[] = {
      {ForgetOutcome::profile(true), {"FORGET ok revoked=true", "shell.forget.done", 0, true}},
      {ForgetOutcome::profile(false), {"FORGET ok revoked=false", "shell.forget.offline", 4, true}},
      {ForgetOutcome::older_copy_files(), {"FORGET ok older-copy", "shell.forget.older-copy", 0, true}},
      {std::unexpected(core::CoreError::make(core::CoreErrorCode::NotLoggedIn)),
       {"FORGET error code=not_logged_in", "shell.forget.failed", 1, false}},
  };
  for (const auto& c : cases) {
    const auto got = forget_report(c.result);
    EXPECT_EQ(got.line, c.want.line);
    EXPECT_EQ(got.text_key, c.want.text_key);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.cleared, c.want.cleared);
  }
}

}  // namespace
}  // namespace app::entry
