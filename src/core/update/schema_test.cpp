/*
 * Checks the schema marker on real temporary folders, and that building the update paths touches
 * no disk. The marker tests place a text or an obstacle, call the writer, and then look at both
 * the reader's answer and the exact bytes left behind, because the writer must leave a marker that
 * already holds the level untouched.
 */
#include "core/update/schema.hpp"

#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace core::update::brindle_case_core_update_schema_test {
namespace {

namespace fs = std::filesystem;

using Scratch = platform::testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Sorted, since directory iteration has no fixed order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdatePaths, InDataDirOnlyBuildsPaths) {
  auto p = UpdatePaths::in_data_dir("/nowhere/profile");
  EXPECT_EQ(p.dir, fs::path("/nowhere/profile/updates"));
  EXPECT_EQ(p.staged, fs::path("/nowhere/profile/updates/staged"));
  EXPECT_EQ(p.stage, fs::path("/nowhere/profile/updates/stage"));
  EXPECT_EQ(p.helper, fs::path("/nowhere/profile/updates/helper"));
  // Building the paths must not create folders; that is left to the writers.
  EXPECT_FALSE(fs::exists("/nowhere"));
}

TEST(SchemaMarker, CreatesTheFolderAndWritesCompactJson) {
  Scratch s;
  // Neither `a` nor `b` exists yet, so the writer has to create several levels of folders.
  auto paths = UpdatePaths::in_data_dir(s.path() / "a" / "b");
  ASSERT_TRUE(write_schema_marker(paths, 310));
  EXPECT_EQ(read(paths.dir / "schema.json"), "{\"migration\":310}");
  // The marker is alone in the folder, so the atomic write left no temporary beside it.
  EXPECT_EQ(entries(paths.dir), std::vector<std::string>{"schema.json"});
  EXPECT_EQ(read_schema_marker(paths), 310);
  ASSERT_TRUE(write_schema_marker(paths, -7));
  EXPECT_EQ(read(paths.dir / "schema.json"), "{\"migration\":-7}");
}

TEST(SchemaMarker, SameLevelLeavesTheFileAlone) {
  Scratch s;
  auto paths = UpdatePaths::in_data_dir(s.path());
  ASSERT_TRUE(write_schema_marker(paths, 310));
  auto file = paths.dir / "schema.json";
  // Set back by an hour so that a rewrite would show, even on a file system with coarse
  // timestamps.
  auto old = fs::last_write_time(file) - std::chrono::hours(1);
  fs::last_write_time(file, old);
  ASSERT_TRUE(write_schema_marker(paths, 310));
  EXPECT_EQ(fs::last_write_time(file), old);
}

TEST(SchemaMarker, AnyJsonHoldingTheLevelCounts) {
  // Spacing and other members do not matter, and of two `migration` members the last one counts.
  const std::string cases[] = {
      "{\"migration\":310}",
      " { \"migration\" : 310 }\n",
      "{\"other\":[1,2],\"migration\":310}",
      "{\"migration\":1,\"migration\":310}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Scratch s;
    auto paths = UpdatePaths::in_data_dir(s.path());
    fs::create_directories(paths.dir);
    write(paths.dir / "schema.json", text);
    EXPECT_EQ(read_schema_marker(paths), 310);
    ASSERT_TRUE(write_schema_marker(paths, 310));
    // Compared byte for byte: a marker that already holds 310 is not even rewritten into compact
    // form.
    EXPECT_EQ(read(paths.dir / "schema.json"), text);
  }
}

TEST(SchemaMarker, AnythingElseIsReplaced) {
  // 310.0 and 3.1e2 equal 310 as numbers but are not written as integers. 9223372036854775808 is
  // 2^63, one more than a signed 64-bit value can hold. 101 is the one readable marker here, with
  // another level.
  const std::string cases[] = {
      "{\"migration\":101}",
      "{}",
      "{\"level\":310}",
      "{\"migration\":310.0}",
      "{\"migration\":\"310\"}",
      "{\"migration\":9223372036854775808}",
      "{\"migration\":310} trailing",
      "{\"migration\":3.1e2}",
      "[310]",
      "not json",
      "",
  };
  for (const auto& before : cases) {
    SCOPED_TRACE(before);
    Scratch s;
    auto paths = UpdatePaths::in_data_dir(s.path());
    fs::create_directories(paths.dir);
    write(paths.dir / "schema.json", before);
    // Holds both for no value and for the level 101.
    EXPECT_NE(read_schema_marker(paths), 310);
    ASSERT_TRUE(write_schema_marker(paths, 310));
    EXPECT_EQ(read(paths.dir / "schema.json"), "{\"migration\":310}");
  }
}

TEST(SchemaMarker, FailuresAreGivenBackAndLeaveNoTemporaryFile) {
  Scratch s;
  // A file where the folder should be.
  write(s.path() / "updates", "x");
  // The folder cannot be created over the plain file, so the call fails before any marker is
  // written.
  auto r = write_schema_marker(UpdatePaths::in_data_dir(s.path()), 310);
  ASSERT_FALSE(r);
  EXPECT_EQ(read(s.path() / "updates"), "x");

  // The rename cannot replace a folder that holds something.
  Scratch t;
  auto paths = UpdatePaths::in_data_dir(t.path());
  fs::create_directories(paths.dir / "schema.json" / "inside");
  r = write_schema_marker(paths, 310);
  ASSERT_FALSE(r);
  // The temporary must be gone after the failed rename too.
  EXPECT_EQ(entries(paths.dir), std::vector<std::string>{"schema.json"});
  EXPECT_TRUE(fs::is_directory(paths.dir / "schema.json" / "inside"));
}

}  // namespace
}  // namespace core::update
