/*
 * Tests reading, writing and editing of the shell settings against real files in temporary
 * folders. The load cases go from JSON text to an expected struct, and the save cases from a
 * struct to exact bytes and back again. A further test cuts a save short to show that the earlier
 * file survives. The last two work in memory, on the site key rules and on edits to the trusted
 * list.
 */
#include "app/shell_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/testing/file_size_limit.hpp"
#include "platform/testing/temp_dir.hpp"

namespace app::brindle_case_app_shell_config_test {
namespace {

using platform::testing::TempDir;

// The stream is a temporary, so the file is flushed and closed by the end of the statement and a
// load straight after sees the full text.
void write(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string, so a missing file shows up as a text
// mismatch.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each call gets a folder of its own, so no case can see the file of another.
ShellConfig load_text(std::string_view text) {
  TempDir dir;
  write(dir / "shell.json", text);
  return ShellConfig::load(dir.path());
}

// Builds a JSON array of n distinct valid keys; n = 2 gives ["0.example.org","1.example.org"].
std::string sites_json(int n, int first = 0) {
  std::string s = "[";
  for (int i = first; i < first + n; ++i) s += (i > first ? ",\"" : "\"") + std::to_string(i) + ".example.org\"";
  return s + "]";
}

// Each row gives a file text and the whole struct expected from it, in the field order lang, zoom,
// window, trusted_sites. Comparing whole structs also catches a bad field that disturbs its
// neighbours.
TEST(ShellConfig, Load) {
  const ShellConfig defaults;
  // What is left of a window entry when its rectangle is unusable but the flag is true.
  const WindowPlacement maximized_only{std::nullopt, true};
  // Several rows differ only in the maximized flag: a width of 199 with true keeps the flag alone,
  // while with false the whole window goes. In the "sites" row three of fourteen entries survive;
  // the others are one repeat, one number and nine malformed keys.
  struct Case {
    const char* name;
    std::string text;
    ShellConfig want;
  } cases[] = {
      {"not json", "this is not json", defaults},
      {"not an object", "[1,2]", defaults},
      {"empty object", "{}", defaults},
      {"trailing text", R"({"lang":"fr"} x)", defaults},
      {"french", R"({"lang":"fr"})", {Language::Fr, 100, {}, {}}},
      {"english", R"({"lang":"en","zoom":120})", {Language::En, 120, {}, {}}},
      {"system", R"({"lang":"system"})", defaults},
      {"language compared exactly", R"({"lang":"FR"})", defaults},
      {"language of another type", R"({"lang":1})", defaults},
      {"zoom 80", R"({"zoom":80})", {Language::System, 80, {}, {}}},
      {"zoom 200", R"({"zoom":200})", {Language::System, 200, {}, {}}},
      {"zoom 210", R"({"zoom":210})", defaults},
      {"zoom 95", R"({"zoom":95})", defaults},
      {"zoom negative", R"({"zoom":-100})", defaults},
      {"zoom with a fraction", R"({"zoom":110.0})", defaults},
      {"zoom 0", R"({"zoom":0})", defaults},
      {"zoom as text", R"({"zoom":"110"})", defaults},
      {"other keys ignored", R"({"zoom":150,"extra":{"a":[1]}})", {Language::System, 150, {}, {}}},
      {"window", R"({"window":{"rect":{"x":-8,"y":0,"width":1280,"height":800},"maximized":false}})",
       {Language::System, 100, WindowPlacement{PlacementRect{-8, 0, 1280, 800}, false}, {}}},
      {"window at the limits", R"({"window":{"rect":{"x":-1000000,"y":-1000000,"width":32768,"height":32768}}})",
       {Language::System, 100, WindowPlacement{PlacementRect{-1000000, -1000000, 32768, 32768}, false}, {}}},
      {"width 199, maximised", R"({"window":{"rect":{"x":0,"y":0,"width":199,"height":800},"maximized":true}})",
       {Language::System, 100, maximized_only, {}}},
      {"width 199, not maximised", R"({"window":{"rect":{"x":0,"y":0,"width":199,"height":800},"maximized":false}})",
       defaults},
      {"x 1000001", R"({"window":{"rect":{"x":1000001,"y":0,"width":800,"height":800},"maximized":true}})",
       {Language::System, 100, maximized_only, {}}},
      {"height over 32768", R"({"window":{"rect":{"x":0,"y":0,"width":800,"height":32769}}})", defaults},
      {"exponent is no integer", R"({"window":{"rect":{"x":0,"y":0,"width":1e3,"height":800},"maximized":true}})",
       {Language::System, 100, maximized_only, {}}},
      {"coordinate past 32 bits", R"({"window":{"rect":{"x":4294967296,"y":0,"width":800,"height":800}}})", defaults},
      {"rect missing a side", R"({"window":{"rect":{"x":0,"y":0,"width":800},"maximized":true}})",
       {Language::System, 100, maximized_only, {}}},
      {"rect null, maximised", R"({"window":{"rect":null,"maximized":true}})", {Language::System, 100, maximized_only, {}}},
      {"maximised not a boolean", R"({"window":{"rect":null,"maximized":1}})", defaults},
      {"window not an object", R"({"window":true})", defaults},
      {"sites",
       R"({"trusted_sites":["a.example.org","a.example.org:8443","a.example.org",7,"A.example.org","a..b.org",)"
       R"(".a.org","a.org-","localhost","a.org:0","a.org:65536","a.org:+80","a.org:","b.example.org:00080"]})",
       {Language::System, 100, {}, {"a.example.org", "a.example.org:8443", "b.example.org:00080"}}},
      {"sites not an array", R"({"trusted_sites":"a.example.org"})", defaults},
  };
  // The case name is printed on failure, since the loop hides which row was running.
  for (const auto& c : cases) EXPECT_EQ(load_text(c.text), c.want) << c.name;

  // 250 distinct keys: the first 200 are kept.
  auto many = load_text(R"({"trusted_sites":)" + sites_json(250) + "}");
  // An assertion, not an expectation, because front() and back() below need a list that is not
  // empty.
  ASSERT_EQ(many.trusted_sites.size(), kMaxTrustedSites);
  EXPECT_EQ(many.trusted_sites.front(), "0.example.org");
  // Keys are numbered from 0, so the 200th and last one kept is number 199.
  EXPECT_EQ(many.trusted_sites.back(), "199.example.org");
}

TEST(ShellConfig, LoadNeverWrites) {
  TempDir dir;
  // With no file at all the defaults come back, and the folder must still be empty afterwards.
  EXPECT_EQ(ShellConfig::load(dir.path()), ShellConfig{});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // The closing brace is missing. The readable "lang" is not salvaged, and the damaged text must
  // stay on disk byte for byte.
  write(dir / "shell.json", "{\"lang\":\"fr\"");
  EXPECT_EQ(ShellConfig::load(dir.path()), ShellConfig{});
  EXPECT_EQ(read(dir / "shell.json"), "{\"lang\":\"fr\"");

  // The byte 0xff cannot occur in UTF-8. It sits in an unrelated key, yet the valid "lang" is lost
  // too, because the text is judged as a whole.
  write(dir / "shell.json", "{\"lang\":\"fr\",\"x\":\"\xff\"}");  // not UTF-8
  EXPECT_EQ(ShellConfig::load(dir.path()), ShellConfig{});
}

// Fixes the exact bytes: key order, no spaces, no final newline, and the window and trusted_sites
// keys left out when empty. Changing the writer's order or spacing breaks these rows even where
// loading still works.
TEST(ShellConfig, SaveBytesAndRoundTrip) {
  struct Case {
    ShellConfig config;
    const char* text;
  } cases[] = {
      {{}, R"({"lang":"system","zoom":100})"},
      {{Language::Fr, 110, WindowPlacement{PlacementRect{-8, 0, 1280, 800}, false}, {}},
       R"({"lang":"fr","zoom":110,"window":{"rect":{"x":-8,"y":0,"width":1280,"height":800},"maximized":false}})"},
      {{Language::En, 80, WindowPlacement{std::nullopt, true}, {"a.example.org", "b.example.org:8443"}},
       R"({"lang":"en","zoom":80,"window":{"rect":null,"maximized":true},"trusted_sites":["a.example.org","b.example.org:8443"]})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(ShellConfig::save(dir.path(), c.config).has_value());
    EXPECT_EQ(read(dir / "shell.json"), c.text);
    // Equality holds on reload because every config in the table is within the limits that loading
    // enforces.
    EXPECT_EQ(ShellConfig::load(dir.path()), c.config) << c.text;
    // Nothing but the file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
  // A window without a rectangle that is not maximised does not survive a reload.
  TempDir dir;
  ASSERT_TRUE(ShellConfig::save(dir.path(), {Language::System, 100, WindowPlacement{std::nullopt, false}, {}}));
  // The entry is written in full; it is the reading side that drops it, having neither a rectangle
  // nor a true flag to keep.
  EXPECT_EQ(read(dir / "shell.json"), R"({"lang":"system","zoom":100,"window":{"rect":null,"maximized":false}})");
  EXPECT_FALSE(ShellConfig::load(dir.path()).window.has_value());
}

TEST(ShellConfig, FailedSaveLeavesFileAndMemory) {
  TempDir dir;
  // Differs from the defaults, so a load that fell back to them could not pass for the old file.
  const ShellConfig before{Language::Fr, 120, {}, {"a.example.org"}};
  ASSERT_TRUE(ShellConfig::save(dir.path(), before));
  const std::string on_disk = read(dir / "shell.json");

  ShellConfig changed = before;
  changed.zoom = 150;
  trusted_sites_add(changed.trusted_sites, "b.example.org");
  // A copy taken before the failing save, to show below that the caller's struct is left as it
  // was.
  const ShellConfig copy = changed;
  {
    // The disk fills half-way through the new text.
    platform::testing::FileSizeLimit limit(8);
    // Eight bytes hold only the start of the new text, {"lang":, so the write cannot complete. The
    // inner block confines the limit to this one save.
    EXPECT_FALSE(ShellConfig::save(dir.path(), changed).has_value());
  }
  EXPECT_EQ(read(dir / "shell.json"), on_disk);
  EXPECT_EQ(ShellConfig::load(dir.path()), before);
  EXPECT_EQ(changed, copy);
  // One entry means that the failed attempt left no partial file beside shell.json.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // And a data folder that is gone fails without creating anything.
  EXPECT_FALSE(ShellConfig::save(dir / "missing", changed).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(ShellConfig, SiteKeys) {
  const std::string label63(63, 'a');
  // Four labels of 63 bytes, three dots and ":8443" make 252 + 3 + 5 = 260 bytes, the longest key
  // allowed.
  const std::string key260 = label63 + "." + label63 + "." + label63 + "." + std::string(63, 'b') + ":8443";
  ASSERT_EQ(key260.size(), 260u);
  // The long port of nines is refused at its fifth digit, when the value reaches 99999, well
  // before it could overflow. "a.org:000443" passes because leading zeros add nothing to the
  // value.
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"example.org", true},        {"a-b.example.org:1", true},  {"a.org:65535", true},
      {"a.org:000443", true},       {"1.2.3.4", true},            {key260, true},
      {key260 + "0", false},        {"", false},                  {"Example.org", false},
      {"a..org", false},            {".a.org", false},            {"a.org.", false},
      {"-a.org", false},            {"a.org-", false},            {"localhost", false},
      {"a.org:0", false},           {"a.org:65536", false},       {"a.org:+80", false},
      {"a.org:", false},            {"a.org:80:80", false},       {":80", false},
      {"a_b.org", false},           {"a.org/x", false},           {"a.org:99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_site_key(c.key), c.ok) << c.key;
}

TEST(ShellConfig, TrustedSiteEdits) {
  std::vector<std::string> sites;
  EXPECT_TRUE(trusted_sites_add(sites, "a.example.org"));
  EXPECT_FALSE(trusted_sites_add(sites, "a.example.org"));
  EXPECT_FALSE(trusted_sites_add(sites, "not a key"));
  EXPECT_TRUE(trusted_sites_add(sites, "a.example.org:8443"));
  // Two keys are in already, so this adds 198 more, "0.x.org" to "197.x.org". The loop ends only
  // because each generated key is valid and new; one that was refused for good would keep the size
  // below the cap forever.
  for (int i = 0; sites.size() < kMaxTrustedSites; ++i) trusted_sites_add(sites, std::to_string(i) + ".x.org");
  const auto full = sites;
  // The key is valid and not in the list, so only the cap can be the reason for refusing it.
  EXPECT_FALSE(trusted_sites_add(sites, "one-more.example.org"));
  EXPECT_EQ(sites, full);

  ShellConfig c;
  // Assigned directly, since trusted_sites_add would not let the second "a.org" in. Removal must
  // take out both copies and keep the order of the rest.
  c.trusted_sites = {"a.org", "b.org", "a.org", "c.org"};
  c.remove_trusted_site("a.org");
  EXPECT_EQ(c.trusted_sites, (std::vector<std::string>{"b.org", "c.org"}));
  // Removing a key that is not there changes nothing.
  c.remove_trusted_site("zzz.org");
  EXPECT_EQ(c.trusted_sites, (std::vector<std::string>{"b.org", "c.org"}));
}

}  // namespace
}  // namespace app
