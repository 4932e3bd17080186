/*
 * Checks the fixed switch text, the cutting of it and the merge into the profile's preferences.
 * The merge tests work on real files in a temporary folder and compare the outcome, the exact
 * bytes left behind and the number of warnings. The log capture must be installed before the merge
 * runs, or its warning would be missed.
 */
#include "app/window/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "base/log.hpp"
#include "platform/testing/temp_dir.hpp"

namespace app::window::brindle_case_app_window_settings_test {
namespace {

// Tests the text from both sides: its ends and one seam as they stand, then the parts it falls
// into.
TEST(BrowserArgs, OneFixedText) {
  const std::string args = webview_browser_args();
  EXPECT_TRUE(args.starts_with(
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,DohProviderCleanBrowsingAdult,"));
  EXPECT_TRUE(args.ends_with("--disable-background-timer-throttling"));
  EXPECT_NE(args.find(",DohProviderSpectrum2,msOneAuthWAM --disable-background-networking "), std::string::npos);
  // Six spaces part seven switches: the feature list, three quiet ones and three against
  // throttling. A doubled space would raise this count, though the split below would hide it.
  EXPECT_EQ(std::count(args.begin(), args.end(), ' '), 6);
  EXPECT_FALSE(args.starts_with(" "));

  const auto switches = split_switches(args);
  ASSERT_EQ(switches.size(), 7u);
  const std::vector<std::string> rest(switches.begin() + 1, switches.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"--disable-background-networking", "--disable-component-update",
                                            "--no-proxy-server", "--disable-backgrounding-occluded-windows",
                                            "--disable-renderer-backgrounding",
                                            "--disable-background-timer-throttling"}));
  std::string_view features = switches[0];
  features.remove_prefix(std::string_view("--disable-features=").size());
  std::set<std::string> names;
  std::size_t count = 0;
  while (!features.empty()) {
    const auto comma = features.find(',');
    names.emplace(features.substr(0, comma));
    ++count;
    // The last name has no comma after it; the empty view then ends the loop.
    features = comma == std::string_view::npos ? std::string_view() : features.substr(comma + 1);
  }
  // 3 own features, 24 providers and 1 for the sign-in make 28. Change the count along with the
  // lists.
  EXPECT_EQ(count, 28u);
  EXPECT_EQ(names.size(), 28u);  // none twice
}

// A comma inside a value does not cut, and doubled or trailing spaces leave no empty switch.
TEST(BrowserArgs, SplitKeepsSwitchesWhole) {
  struct Case {
    std::string_view text;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"", {}},
      {"--a", {"--a"}},
      {"--a --b=1,2", {"--a", "--b=1,2"}},
      {"--a  --b ", {"--a", "--b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_switches(c.text), c.out) << c.text;
}

// A file that does not exist reads as an empty string, which the cases without a file rely on.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Preferences, MergedBeforeTheBrowserStarts) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    PrefsOutcome outcome;
    std::optional<std::string> after;   // none: as before
  };
  // The part common to several expected texts, without braces and without "translate", which each
  // case adds. Keys are expected in sorted order: "zz" comes first in one input and last in its
  // output.
  const std::string locked =
      R"("autofill":{"credit_card_enabled":false,"profile_enabled":false},"credentials_enable_autosignin":false,)"
      R"("credentials_enable_service":false)";
  const Case cases[] = {
      {"absent", std::nullopt, PrefsOutcome::written,
       "{" + locked + R"(,"translate":{"enabled":false}})"},
      {"other keys kept", R"({"zz":[1,"x"],"autofill":{"last_version":"9","profile_enabled":true},"aa":{"b":null}})",
       PrefsOutcome::written,
       R"({"aa":{"b":null},"autofill":{"credit_card_enabled":false,"last_version":"9","profile_enabled":false},)"
       R"("credentials_enable_autosignin":false,"credentials_enable_service":false,"translate":{"enabled":false},)"
       R"("zz":[1,"x"]})"},
      {"a non-object section replaced", R"({"translate":true})", PrefsOutcome::written,
       "{" + locked + R"(,"translate":{"enabled":false}})"},
      {"already merged", "{" + locked + R"(,"translate":{"enabled":false}})", PrefsOutcome::unchanged, std::nullopt},
      {"not JSON", "{\"a\":", PrefsOutcome::left_alone, std::nullopt},
      {"not an object", "[1]", PrefsOutcome::left_alone, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no file is carried over from the one before.
    platform::testing::TempDir dir;
    const auto file = dir.path() / "Default" / "Preferences";
    if (c.before) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *c.before;
    }
    auto capture = base::log::Capture::install();
    EXPECT_EQ(merge_preferences(dir.path()), c.outcome) << c.name;
    // Falls back from the expected text to the input, then to the empty string, so the unchanged
    // and refused cases prove that the bytes stayed the same.
    EXPECT_EQ(read_file(file), c.after.value_or(c.before.value_or(""))) << c.name;
    // Exactly one warning when the file is left alone, and none for the other outcomes.
    EXPECT_EQ(capture->with_message("web view preferences left alone").size(),
              c.outcome == PrefsOutcome::left_alone ? 1u : 0u)
        << c.name;
  }
}

TEST(Preferences, AnUnreadableFileIsLeftAlone) {
  // A folder where the file should be: it opens, but nothing can be read.
  platform::testing::TempDir dir;
  const auto file = dir.path() / "Default" / "Preferences";
  // The inner folder makes the path a directory that is not empty.
  std::filesystem::create_directories(file / "inside");
  auto capture = base::log::Capture::install();
  EXPECT_EQ(merge_preferences(dir.path()), PrefsOutcome::left_alone);
  // Still there, so the merge has neither removed nor replaced the folder.
  EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
  EXPECT_EQ(capture->with_message("web view preferences left alone").size(), 1u);
}

}  // namespace
}  // namespace app::window
