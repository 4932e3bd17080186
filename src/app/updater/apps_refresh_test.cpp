/*
 * Tests the refresh at two levels. The decision runs against an in-memory store that counts
 * writes, with one case for each outcome. The whole pass then runs over a registry kept in a JSON
 * file, with the log captured, to show what a first start, a second start and a copy that is not
 * portable leave behind. The pass is called directly and not through its thread, so its effects
 * are complete when the call returns.
 */
#include "app/updater/apps_refresh.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/testing/temp_dir.hpp"

namespace app::updater::brindle_case_app_updater_apps_refresh_test {
namespace {

namespace fs = std::filesystem;
using Kind = AppsEntryRefresh::Kind;

// The test sets the entry and, if wanted, the error text that a write is to answer.
class FakeStore final : public urlscheme::AppsEntryStore {
 public:
  std::optional<urlscheme::AppsEntry> entry;
  std::optional<std::string> refuse;
  int writes = 0;
  std::optional<urlscheme::AppsEntry> read_entry() override { return entry; }
  std::expected<void, std::string> set_display_version(std::string_view v) override {
    // Counted before the refusal, so a refused attempt is a write too: that case expects 1, while
    // the cases that stop earlier expect 0.
    ++writes;
    if (refuse) return std::unexpected(*refuse);
    // Needs an entry to be present. The code under test returns before writing when none was read.
    entry->display_version = std::string(v);
    return {};
  }
};

TEST(AppsEntryRefresh, OnlyThisFoldersEntryIsRewritten) {
  platform::testing::TempDir dir;
  const auto portable = dir / "Brindle";
  const auto other = dir / "Other";
  // Both folders must exist, because they are compared by what the file system says of them and a
  // missing one never matches.
  fs::create_directories(portable);
  fs::create_directories(other);
  struct Case {
    const char* name;
    std::optional<urlscheme::AppsEntry> entry;
    std::optional<std::string> refuse;
    std::string version;
    AppsEntryRefresh want;
    int writes;
  };
  const Case cases[] = {
      {"this folder, an older version", urlscheme::AppsEntry{portable.string(), "0.1.2"}, {}, "0.1.3",
       {Kind::Updated, "0.1.2", {}}, 1},
      {"this folder, no version yet", urlscheme::AppsEntry{portable.string(), std::nullopt}, {}, "0.1.3",
       {Kind::Updated, std::nullopt, {}}, 1},
      {"already current", urlscheme::AppsEntry{portable.string(), "0.1.3"}, {}, "0.1.3", {Kind::AlreadyCurrent, {}, {}},
       0},
      {"another folder", urlscheme::AppsEntry{other.string(), "0.1.2"}, {}, "0.1.3", {Kind::OtherFolder, {}, {}}, 0},
      {"no install location", urlscheme::AppsEntry{std::nullopt, "0.1.2"}, {}, "0.1.3", {Kind::OtherFolder, {}, {}},
       0},
      {"no entry", std::nullopt, {}, "0.1.3", {Kind::NoEntry, {}, {}}, 0},
      {"a development version", urlscheme::AppsEntry{portable.string(), "0.1.2"}, {}, "0.1.3-dev",
       {Kind::UnparsedVersion, {}, {}}, 0},
      {"the write refused", urlscheme::AppsEntry{portable.string(), "0.1.2"}, "RegSetValueExW failed: 5", "0.1.3",
       {Kind::WriteFailed, {}, "RegSetValueExW failed: 5"}, 1},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.entry = c.entry;
    store.refuse = c.refuse;
    // Compares the kind, the former version and the error together, so a stray value in a field
    // the outcome does not use fails as well.
    EXPECT_EQ(refresh_apps_entry(store, portable, c.version), c.want) << c.name;
    EXPECT_EQ(store.writes, c.writes) << c.name;
  }
}

// Through the JSON registry: rewritten once, then nothing written or logged.
TEST(AppsEntryRefresh, TheRefreshPassOverTheRegistry) {
  platform::testing::TempDir dir;
  const auto portable = dir / "Brindle";
  fs::create_directories(portable / "data");
  auto reg = platform::open_user_registry(dir / "config" / "registry.json");
  const std::string key(urlscheme::kUninstallKey);
  ASSERT_TRUE(reg->write_string(key, "InstallLocation", portable.string(), platform::UserRegistry::MissingKey::create));
  ASSERT_TRUE(reg->write_string(key, "DisplayVersion", "0.1.2", platform::UserRegistry::MissingKey::create));
  // The steps hold references to the test's own variables, which is enough because the pass ends
  // before they do. Each pass opens a new store over the same registry.
  RefreshSteps steps{[&] { return std::optional<fs::path>(portable / "brindle"); },
                     [&] { return urlscheme::registry_apps_entry(reg); }, "0.1.3"};
  auto logs = base::log::Capture::install();
  refresh_apps_entry_now(portable / "data", steps);
  const auto updated = logs->with_message("Settings > Apps entry: DisplayVersion updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].field("from"), "0.1.2");
  EXPECT_EQ(updated[0].field("to"), "0.1.3");
  EXPECT_EQ(urlscheme::read_string(*reg, key, "DisplayVersion"), "0.1.3");
  // Emptied so that the check after the second pass sees that pass alone.
  logs->clear();
  // The entry now reads "0.1.3", the same as the running version, so this pass ends as already
  // current.
  refresh_apps_entry_now(portable / "data", steps);
  EXPECT_TRUE(logs->records().empty()) << "started again: nothing to say";

  // Another program file name: not portable, the entry untouched and nothing logged.
  ASSERT_TRUE(reg->write_string(key, "DisplayVersion", "0.1.1", platform::UserRegistry::MissingKey::refuse));
  // The version was set back to "0.1.1" first: if this copy were taken for a portable one, the
  // entry would change to "0.1.3" and a line would be logged.
  steps.current_exe = [&] { return std::optional<fs::path>(portable / "brindle (2)"); };
  refresh_apps_entry_now(portable / "data", steps);
  EXPECT_TRUE(logs->records().empty());
  EXPECT_EQ(urlscheme::read_string(*reg, key, "DisplayVersion"), "0.1.1");
}

}  // namespace
}  // namespace app::updater
