/*
 * Checks the executable's folder against a separate reading of /proc/self/exe, then the folders
 * derived from fixed example paths. Those paths need not exist, since deriving them works on the
 * path text alone.
 */
#include "app/folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace app::folders::brindle_case_app_folders_test {
namespace {

TEST(Folders, DerivedFromTheExecutable) {
  auto exe = exe_folder();
  ASSERT_TRUE(exe.has_value());
  // The test program is the running executable.
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the string is built with the returned length.
  EXPECT_EQ(*exe, std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path());

  struct Case {
    const char* exe;
    const char* data;
    const char* webview;
  } cases[] = {
      {"/opt/Brindle/brindle", "/opt/Brindle/data", "/opt/Brindle/data/webview2"},
      {"/brindle", "/data", "/data/webview2"},  // at the root: the data folder sits at the root
      {"/home/a/Two Copies/brindle", "/home/a/Two Copies/data", "/home/a/Two Copies/data/webview2"},
  };
  for (const auto& c : cases) {
    auto folder = folder_of_exe(c.exe);
    ASSERT_TRUE(folder.has_value()) << c.exe;
    EXPECT_EQ(data_folder(*folder), c.data);
    EXPECT_EQ(webview_folder(data_folder(*folder)), c.webview);
  }
  // No parent at all here, and below a root that is its own parent: both must fail.
  EXPECT_FALSE(folder_of_exe("brindle").has_value());
  EXPECT_FALSE(folder_of_exe("/").has_value());
}

}  // namespace
}  // namespace app::folders
