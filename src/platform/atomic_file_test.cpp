/*
 * Exercises write_file_atomic on a real file system, each test in its own TempDir: replacement,
 * permission bits, links already in place, and failures at different stages. The tests judge the
 * outcome from outside: slurp reads content back and names_in lists the folder, so a leftover
 * temporary file shows up as an extra name. The failure cases check that the call reports an error
 * and that what stood there before is untouched.
 */
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/file_size_limit.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::write_file_atomic;
using platform::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the exact vector comparisons below need a sorted
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicFile, CreatesAndReplacesLeavingNoTemporary) {
  TempDir tmp;
  const auto file = tmp / "state.json";
  ASSERT_TRUE(write_file_atomic(file, std::string_view("first")));
  ASSERT_TRUE(write_file_atomic(file, std::string_view("second, longer")));
  // An empty view must still create a file. The listing below proves that it exists, since slurp
  // also returns "" for a file it cannot open.
  ASSERT_TRUE(write_file_atomic(tmp / "empty", std::string_view()));
  EXPECT_EQ(slurp(file), "second, longer");
  EXPECT_EQ(slurp(tmp / "empty"), "");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"empty", "state.json"}));
}

TEST(AtomicFile, ModeIsTheOneAskedFor) {
  TempDir tmp;
  const auto file = tmp / "private";
  ASSERT_TRUE(write_file_atomic(file, std::string_view("x"), {.mode = 0600}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link planted where the temporary file or the file itself would be must
// not let the write reach the link's target.
TEST(AtomicFile, PlantedLinksAreNotFollowed) {
  TempDir tmp;
  const auto victim = tmp / "victim";
  { std::ofstream(victim) << "keep"; }
  const auto file = tmp / "marker";
  fs::create_symlink(victim, tmp / "marker.tmp");
  fs::create_symlink(victim, file);

  ASSERT_TRUE(write_file_atomic(file, std::string_view("new")));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(slurp(file), "new");
  EXPECT_TRUE(fs::is_symlink(tmp / "marker.tmp"));
}

TEST(AtomicFile, FailuresLeaveNoTemporaryAndTheOldContent) {
  TempDir tmp;
  // A folder in the way: the temporary file is written, the rename is refused.
  fs::create_directories(tmp / "busy" / "inside");
  auto r = write_file_atomic(tmp / "busy", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(tmp / "busy" / "inside"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"busy"});

  auto missing = write_file_atomic(tmp / "no" / "such" / "file", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));

  // Appending an empty component gives a path that ends in a slash and so has no file name to
  // write to.
  EXPECT_FALSE(write_file_atomic(tmp.path() / "", std::string_view("x")));
}

TEST(AtomicFile, FailedWriteLeavesNoTemporaryAndTheOldContent) {
  TempDir tmp;
  const auto file = tmp / "f";
  ASSERT_TRUE(write_file_atomic(file, std::string_view("old")));
  {
    // The limit lives only in this block. The 22-byte text exceeds its four bytes, and a write
    // past a file size limit fails with EFBIG.
    platform::testing::FileSizeLimit limit(4);
    auto r = write_file_atomic(file, std::string_view("longer than four bytes"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::error_code(EFBIG, std::system_category()));
  }
  EXPECT_EQ(slurp(file), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"f"});
}

}  // namespace
