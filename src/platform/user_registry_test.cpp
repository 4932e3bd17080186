/*
 * Exercises the registry through its public interface on files in a temporary folder: values of
 * both kinds, file modes, a damaged file, concurrent writers and the default path. Most checks
 * look at results through the same handle that wrote them; since the registry loads the file for
 * each read, these are round trips through the disk. The default path test changes the process
 * environment and relies on ScopedEnv to restore it.
 */
#include "platform/user_registry.hpp"

#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace platform {
namespace {

using testing::TempDir;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UserRegistry, ValuesByKeyAndName) {
  TempDir tmp;
  // Neither cfg nor brindle exists yet, so the first write has to create both.
  const auto file = tmp / "cfg" / "brindle" / "registry.json";
  auto reg = open_user_registry(file);
  EXPECT_EQ(reg->read_dword("K\\A", "x").value(), std::nullopt) << "no file yet";
  ASSERT_TRUE(reg->write_dword("K\\A", "x", 1).has_value());
  ASSERT_TRUE(reg->write_dword("K\\A", "y", 0).has_value());
  ASSERT_TRUE(reg->write_dword("K\\B", "x", 7).has_value());
  EXPECT_EQ(reg->read_dword("K\\A", "x").value(), 1u);
  // A stored 0 must come back as 0, distinct from the nullopt of a missing value.
  EXPECT_EQ(reg->read_dword("K\\A", "y").value(), 0u);
  EXPECT_EQ(reg->read_dword("K\\B", "x").value(), 7u);
  EXPECT_EQ(reg->read_dword("K\\B", "y").value(), std::nullopt);
  EXPECT_TRUE(reg->delete_value("K\\A", "x").value());
  // The second delete finds nothing, which is a successful false and not an error.
  EXPECT_FALSE(reg->delete_value("K\\A", "x").value());
  EXPECT_EQ(reg->read_dword("K\\A", "x").value(), std::nullopt);
  // Deleting x must leave its neighbour y under the same key.
  EXPECT_EQ(reg->read_dword("K\\A", "y").value(), 0u);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UserRegistry, StringsBesideNumbersAndKeysThatAreNotCreated) {
  TempDir tmp;
  const auto file = tmp / "cfg" / "brindle" / "registry.json";
  auto reg = open_user_registry(file);
  using Missing = UserRegistry::MissingKey;
  // value() would throw if the refusal came back as an error, so this also checks that it is a
  // plain false.
  EXPECT_FALSE(reg->write_string("K\\U", "v", "1.2.3", Missing::refuse).value());
  EXPECT_FALSE(std::filesystem::exists(file)) << "a refused write creates nothing";
  EXPECT_FALSE(reg->has_key("K\\U").value());

  ASSERT_TRUE(reg->write_string("K\\U", "where", "/opt/brindle", Missing::create).value());
  ASSERT_TRUE(reg->write_dword("K\\U", "count", 3).has_value());
  EXPECT_TRUE(reg->has_key("K\\U").value());
  // The same refusing write succeeds now, because the two writes above created the key.
  EXPECT_TRUE(reg->write_string("K\\U", "v", "", Missing::refuse).value());
  EXPECT_EQ(reg->read_string("K\\U", "where").value(), "/opt/brindle");
  EXPECT_EQ(reg->read_string("K\\U", "v").value(), "") << "an empty string is a value";
  // A value of the other kind is none, not a conversion.
  EXPECT_EQ(reg->read_string("K\\U", "count").value(), std::nullopt);
  // Reading the string as a number gives none, the reverse of the check above.
  EXPECT_EQ(reg->read_dword("K\\U", "where").value(), std::nullopt);
  EXPECT_EQ(reg->read_string("K\\U", "missing").value(), std::nullopt);
  EXPECT_EQ(reg->read_string("K\\Other", "where").value(), std::nullopt);
  // What was there before strings existed still reads.
  EXPECT_EQ(reg->read_dword("K\\U", "count").value(), 3u);
}

TEST(UserRegistry, AnUnreadableFileIsReportedAndKept) {
  TempDir tmp;
  const auto file = tmp / "registry.json";
  // JSON cut off in the middle of an object; the temporary stream closes at the end of the
  // statement, so the text is on disk before the registry reads it.
  std::ofstream(file) << "{\"K\": {\"x\": ";
  auto reg = open_user_registry(file);
  EXPECT_FALSE(reg->read_dword("K", "x").has_value());
  // A write has to load the file first, so it fails on the same parse error before anything is
  // replaced.
  auto w = reg->write_dword("K", "y", 1);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().find("is not readable"), std::string::npos) << w.error();
  EXPECT_EQ(slurp(file), "{\"K\": {\"x\": ") << "nothing of it was thrown away";
}

// Four threads write 25 values each to one key. A lost update would show as a missing name among
// the 100 at the end.
TEST(UserRegistry, WritersOfSeveralHandlesLoseNothing) {
  TempDir tmp;
  const auto file = tmp / "registry.json";
  constexpr int kWriters = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&file, w] {
      auto reg = open_user_registry(file);  // each its own handle, as another process would
      // Names do not overlap between writers, as 25 is below 100: writer 2 uses 200 to 224.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(reg->write_dword("K", std::to_string(w * 100 + i), 1).has_value());
    });
  }
  for (auto& t : threads) t.join();
  // A fresh handle, opened after the joins, reads what ended up in the file.
  auto reg = open_user_registry(file);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(reg->read_dword("K", std::to_string(w * 100 + i)).value(), 1u);
}

TEST(UserRegistry, TheDefaultFileFollowsTheConfigFolder) {
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/x/cfg");
  env.set("HOME", "/home/u");
  EXPECT_EQ(default_registry_file(), std::filesystem::path("/x/cfg/brindle/registry.json"));
  // A relative XDG_CONFIG_HOME is skipped in favour of HOME.
  env.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(default_registry_file(), std::filesystem::path("/home/u/.config/brindle/registry.json"));
  // Null removes the variables, leaving no folder to choose.
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_EQ(default_registry_file(), std::nullopt);
}

}  // namespace
}  // namespace platform
