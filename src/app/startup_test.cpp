/*
 * Tests the start-up checks through their results and through what they leave behind: files in a
 * temporary folder, captured log lines and the calls recorded by FakeDialogs. Tables of cases
 * cover version parsing, probe failures and core errors; the two failure tables build a new dialog
 * fake and log capture per row, so that exactly one entry of each can be demanded. Tests that
 * depend on shell texts use the StartupTest fixture, which fixes the language.
 */
#include "app/startup.hpp"

#include "app/texts.hpp"
#include "base/log.hpp"
#include "platform/testing/fake_dialogs.hpp"
#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace app::startup::brindle_case_app_startup_test {
namespace {

using platform::testing::FakeDialogs;
using platform::testing::TempDir;
using Kind = WebViewStatus::Kind;

// Forces English shell texts for each test, since title and button are compared with literal
// strings, and hands the choice back to the system afterwards. The override is global to the
// process, so leaving out TearDown would carry it into later tests.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { texts::set_shell_language_override(texts::LanguageOverride::en); }
  void TearDown() override { texts::set_shell_language_override(texts::LanguageOverride::system); }
  TempDir dir_;
  FakeDialogs dialogs_;
};

// Each refused row fails for its own reason: "120.0.6099" has a good major but three parts,
// "120.0.x.1" has a part without digits, and "1234567890.0.0.0" has a run longer than nine digits.
// An unusable version still comes back in the text, while "Chrome/" and the empty string leave
// nothing to return.
TEST(StatusOfVersion, ReadyFrom120) {
  struct Case {
    std::string product;
    WebViewStatus want;
  } cases[] = {
      {"Chrome/120.0.6099.224", {Kind::Ready, "120.0.6099.224"}},
      {"HeadlessChrome/143.0.7499.169", {Kind::Ready, "143.0.7499.169"}},
      {"120.0.2210.91", {Kind::Ready, "120.0.2210.91"}},
      {"Chrome/119.0.6045.199", {Kind::Unusable, "119.0.6045.199"}},
      {"Chrome/99.0.1150.38", {Kind::Unusable, "99.0.1150.38"}},
      {"Chrome/1.2.3", {Kind::Unusable, "1.2.3"}},
      {"Chrome/120.0.6099", {Kind::Unusable, "120.0.6099"}},
      {"Chrome/120.0.x.1", {Kind::Unusable, "120.0.x.1"}},
      {"Chrome/1234567890.0.0.0", {Kind::Unusable, "1234567890.0.0.0"}},
      {"Chrome/", {Kind::NotFound, "no version"}},
      {"", {Kind::NotFound, "no version"}},
  };
  // The product is streamed so that a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(status_of_version(c.product), c.want) << c.product;
}

TEST(StatusOfVersion, DisplayTextsNameChromium) {
  EXPECT_EQ(to_string({Kind::NotFound, "no program at /usr/bin/chromium"}),
            "chromium not found (no program at /usr/bin/chromium)");
  EXPECT_EQ(to_string({Kind::Unusable, "99.0.1150.38"}), "chromium version 99.0.1150.38 is not usable (need >= 120)");
}

TEST_F(StartupTest, WebViewPresence) {
  const auto missing = dir_ / "nothing";
  const auto plain = dir_ / "plain";
  const auto program = dir_ / "program";
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is checked. It is created without execute permission, which the "not executable" case relies
  // on.
  std::ofstream(plain) << "x";
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  EXPECT_EQ(webview_presence(missing).kind, Kind::NotFound);
  EXPECT_EQ(webview_presence(dir_.path()).kind, Kind::NotFound);  // a folder
  EXPECT_EQ(webview_presence(plain), (WebViewStatus{Kind::NotFound, plain.string() + " is not executable"}));
  EXPECT_EQ(webview_presence(program).kind, Kind::Ready);
}

TEST_F(StartupTest, ProbeOfAWritableFolderLeavesNothing) {
  // Neither "a" nor "b" exists yet, so the probe has to create the parents too.
  const auto data = dir_ / "a" / "b" / "data";
  EXPECT_FALSE(probe_data_folder(dialogs_, data, std::nullopt));
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_FALSE(std::filesystem::exists(data / ".write-probe"));
  EXPECT_TRUE(dialogs_.calls().empty());
}

TEST_F(StartupTest, ProbeReplacesAnOldProbeFile) {
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  // The old file is longer than the probe's own bytes; it must be opened and truncated without
  // complaint, then removed.
  std::ofstream(data / ".write-probe") << "left over from a crash";
  EXPECT_FALSE(probe_data_folder(dialogs_, data, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(data / ".write-probe"));
}

TEST_F(StartupTest, ProbeFailures) {
  struct Case {
    const char* name;
    // Prepares the fault inside the given folder and returns the path to use as the data folder.
    std::function<std::filesystem::path(const std::filesystem::path&)> make;
  } cases[] = {
      {"data is a plain file",
       [](const std::filesystem::path& d) {
         std::ofstream(d / "data") << "x";
         return d / "data";
       }},
      {"a link planted under the probe's name",
       [](const std::filesystem::path& d) {
         std::filesystem::create_directories(d / "data");
         // The link's target does not exist. An open that followed the link would create
         // "elsewhere", which the last check of the loop looks for.
         std::filesystem::create_symlink(d / "elsewhere", d / "data" / ".write-probe");
         return d / "data";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    FakeDialogs dialogs;
    base::log::ScopedCapture cap;
    const auto data = c.make(d.path());
    // The rectangle should reach the dialog unchanged as a ScreenRect, which shows that it passes
    // through to_screen.
    EXPECT_TRUE(probe_data_folder(dialogs, data, cli::WindowRect{5, 6, 700, 500}));
    const auto logged = cap->with_message("data folder not writable");
    // ASSERT rather than EXPECT, because logged[0] is read next. It leaves the whole test, so the
    // remaining rows are not run.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "Brindle");
    EXPECT_EQ(logged[0].field("data_dir"), data.string());
    // Only checked for being present, since the wording comes from the system and differs between
    // the two cases.
    EXPECT_FALSE(logged[0].field("error").empty());
    const auto calls = dialogs.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, FakeDialogs::Kind::Notice);
    EXPECT_EQ(calls[0].title, "Brindle");
    EXPECT_NE(calls[0].text.find("(" + data.string() + ")"), std::string::npos) << calls[0].text;
    EXPECT_EQ(calls[0].rect, (platform::ScreenRect{5, 6, 700, 500}));
    EXPECT_FALSE(std::filesystem::exists(d.path() / "elsewhere"));
  }
}

// Pairs each error code with its exit code and text key. ProfileDamaged and Internal stand for the
// codes that fall to the general branch with exit code 1.
TEST_F(StartupTest, ReportCoreOpenFailure) {
  struct Case {
    core::CoreErrorCode code;
    int want_exit;
    std::string key;
  } cases[] = {
      {core::CoreErrorCode::ProfileLocked, 6, "shell.profile-locked"},
      {core::CoreErrorCode::ProfileDamaged, 1, "shell.core-failed"},
      {core::CoreErrorCode::Internal, 1, "shell.core-failed"},
  };
  for (const auto& c : cases) {
    FakeDialogs dialogs;
    base::log::ScopedCapture cap;
    const std::string name(core::code_text(c.code));
    EXPECT_EQ(report_core_open_failure(dialogs, core::CoreError::make(c.code), std::nullopt), c.want_exit) << name;
    const auto logged = cap->with_message("core open failed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("code"), name);
    const auto calls = dialogs.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, texts::shell_text_current_with(c.key, {{"code", name}}));
    // Only the general text is required to show the code; the locked-profile text is free to leave
    // it out.
    if (c.key == "shell.core-failed") {
      EXPECT_NE(calls[0].text.find(name), std::string::npos);
    }
    EXPECT_EQ(calls[0].extra, "OK");
  }
}

TEST(UrlSchemeRegistration, NoneWithAWindowRectangle) {
  std::atomic<int> passes{0};
  std::promise<std::filesystem::path> seen;
  Registrar registrar = [&](const std::filesystem::path& exe) {
    ++passes;
    seen.set_value(exe);
  };
  EXPECT_FALSE(spawn_url_scheme_registration(true, registrar));
  EXPECT_TRUE(spawn_url_scheme_registration(false, registrar));
  // Waits for the detached thread, which offers no handle to join. The counter is raised before
  // set_value, so the load below is sure to see this pass.
  const auto exe = seen.get_future().get();
  EXPECT_EQ(exe, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(passes.load(), 1);
}

}  // namespace
}  // namespace app::startup
