/*
 * Tests the registry string reads, the Apps entry store and the folder comparison against real
 * files in temporary folders. The two registry tests open a fresh registry of their own and build
 * on their earlier writes, so the order of statements within a test matters. The folder test needs
 * real directories and a symlink, because sameness is decided on disk.
 */
#include "app/urlscheme/apps_entry.hpp"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.hpp"

namespace app::urlscheme::brindle_case_app_urlscheme_apps_entry_test {
namespace {

namespace fs = std::filesystem;
using Missing = platform::UserRegistry::MissingKey;

// The folder is declared before the registry, so it exists when the registry opens and goes away
// only after this handle is released.
struct Registry {
  platform::testing::TempDir dir;
  std::shared_ptr<platform::UserRegistry> reg = platform::open_user_registry(dir / "config" / "registry.json");
};

TEST(RegistryStrings, SizeAndTextRules) {
  Registry r;
  // The bound counts two bytes for each unit plus a terminator: (32,767 + 1) * 2 = 65,536 still
  // reads, one unit more does not.
  struct Case {
    const char* name;
    std::string value;
    bool read;
  } cases[] = {
      {"empty (2 bytes stored)", "", true},
      {"32,767 units (65,536 bytes stored)", std::string(32767, 'a'), true},
      {"32,768 units (65,538 bytes stored)", std::string(32768, 'a'), false},
      // An astral character takes two units: 16,383 of them and a letter fill 65,536 bytes.
      {"astral characters at the bound", [] {
         std::string s;
         for (int i = 0; i < 16383; ++i) s += "\xf0\x9f\x98\x80";
         return s + "a";
       }(), true},
      {"one astral character past it", [] {
         std::string s;
         for (int i = 0; i < 16384; ++i) s += "\xf0\x9f\x98\x80";
         return s;
       }(), false},
  };
  for (const auto& c : cases) {
    // The write succeeds for the long values too, so the limit under test belongs to the read.
    ASSERT_TRUE(r.reg->write_string("K", "v", c.value, Missing::create).has_value());
    auto got = read_string(*r.reg, "K", "v");
    EXPECT_EQ(got.has_value(), c.read) << c.name;
    if (c.read && got) {
      EXPECT_EQ(*got, c.value) << c.name;
    }
  }
  ASSERT_TRUE(r.reg->write_dword("K", "n", 1).has_value());
  EXPECT_EQ(read_string(*r.reg, "K", "n"), std::nullopt) << "a number is not a string";
  EXPECT_EQ(read_string(*r.reg, "K", "missing"), std::nullopt);
  EXPECT_EQ(read_string(*r.reg, "Missing", "v"), std::nullopt);
}

TEST(AppsEntry, ReadAndVersionWrittenIntoAnExistingEntryOnly) {
  Registry r;
  auto store = registry_apps_entry(r.reg);
  EXPECT_EQ(store->read_entry(), std::nullopt);
  auto refused = store->set_display_version("0.1.3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "RegOpenKeyExW failed: 2");
  EXPECT_EQ(store->read_entry(), std::nullopt) << "the write created no entry";
  EXPECT_FALSE(fs::exists(r.dir / "config" / "registry.json"));

  // A number under another name is enough to make the key exist, which separates an entry with
  // neither value from no entry at all.
  ASSERT_TRUE(r.reg->write_dword(std::string(kUninstallKey), "EstimatedSize", 100).has_value());
  EXPECT_EQ(store->read_entry(), (AppsEntry{std::nullopt, std::nullopt})) << "an entry without the two values";
  ASSERT_TRUE(r.reg->write_string(std::string(kUninstallKey), "InstallLocation", "/opt/brindle", Missing::refuse).value());
  ASSERT_TRUE(store->set_display_version("0.1.3").has_value());
  EXPECT_EQ(store->read_entry(), (AppsEntry{"/opt/brindle", "0.1.3"}));
  // Overwriting the version with a number empties that field alone; the folder still reads.
  ASSERT_TRUE(r.reg->write_dword(std::string(kUninstallKey), "DisplayVersion", 7).has_value());
  EXPECT_EQ(store->read_entry(), (AppsEntry{"/opt/brindle", std::nullopt})) << "a version stored as a number";
}

TEST(SameFolder, TheSameFolderOnDiskAndNothingElse) {
  platform::testing::TempDir dir;
  fs::create_directories(dir / "App");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "App", dir / "link");
  const fs::path app = dir / "App";
  const std::string a = app.string();
  // Outer blanks and quotes are dropped, even an uneven set, and a link or a detour through ..
  // reaches the same folder. Blank text matches nothing.
  struct Case {
    std::string text;
    bool same;
  } cases[] = {
      {a, true},
      {a + "/", true},
      {"  \"" + a + "\"  ", true},
      {"\"\"" + a + "\"", true},
      {(dir / "link").string(), true},
      {(dir / "other" / ".." / "App").string(), true},
      {(dir / "app").string(), false},  // another name on a case-sensitive file system
      {(dir / "other").string(), false},
      {(dir / "gone").string(), false},
      {"", false},
      {"   ", false},
      {"\"\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_folder(c.text, app), c.same) << c.text;
  // Two folders that differ only in case are two folders.
  fs::create_directories(dir / "app");
  // The table ran while this folder did not exist; now two real folders are told apart, not an
  // absent one refused.
  EXPECT_FALSE(same_folder((dir / "app").string(), app));
  EXPECT_FALSE(same_folder(a, dir / "missing"));
}

}  // namespace
}  // namespace app::urlscheme
