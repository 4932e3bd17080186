/*
 * Tests the layout check with a table of paths, and the launch against a real folder tree with a
 * fake spawner, so no process starts. The fake records each request and can be switched to refuse,
 * which lets one test follow a successful launch and then failed ones over the same files.
 */
#include "core/update/handoff.hpp"

#include "core/update/product.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace core::update::updater::brindle_case_core_update_handoff_test {
namespace {

namespace fs = std::filesystem;

TEST(CheckPortable, TheProgramFileWithItsDataBesideIt) {
  struct Case {
    const char* exe;
    const char* data;
    std::optional<fs::path> portable;
  };
  // The comparison is textual: case and trailing slashes are forgiven, but "/opt/Brindle/./data"
  // names the same folder and is still refused.
  const Case cases[] = {
      {"/opt/Brindle/brindle", "/opt/Brindle/data", fs::path("/opt/Brindle")},
      {"/opt/Brindle/BRINDLE", "/opt/Brindle/data", fs::path("/opt/Brindle")},
      {"/opt/Brindle/brindle", "/opt/Brindle/DATA/", fs::path("/opt/Brindle")},
      {"/opt/Brindle/brindle", "/opt/Brindle/data//", fs::path("/opt/Brindle")},
      {"/opt/Brindle/brindle2", "/opt/Brindle/data", std::nullopt},
      {"/opt/Brindle/brindle-updater", "/opt/Brindle/data", std::nullopt},
      {"/opt/Brindle/brindle", "/home/me/.brindle", std::nullopt},
      {"/opt/Brindle/brindle", "/opt/Brindle/./data", std::nullopt},  // no other normalisation
      {"/opt/Brindle/brindle", "/opt/Brindle", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_portable(c.exe, c.data), c.portable) << c.exe << " " << c.data;
}

TEST(LaunchHelper, CopiesTheProgramAndStartsTheCopyWithTheNineArguments) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto root = fs::temp_directory_path() / ("launch_helper." + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto portable = root / "Brindle";
  const auto updates = portable / "data" / "updates";
  fs::create_directories(portable);
  fs::create_directories(updates / "helper");
  // Planted so that the later check can show the helper folder is emptied before the copy.
  std::ofstream(updates / "helper" / "left-over") << "old";
  std::ofstream(portable / kProgramFile) << "the program";
  // A file made by ofstream has no execute bit. It is set here so that the check on the copy can
  // show it was carried over.
  fs::permissions(portable / kProgramFile, fs::perms::owner_all);

  std::vector<platform::SpawnRequest> seen;
  bool fail = false;
  // Records the request before it looks at fail, so refused attempts are counted too.
  platform::Spawner fake = [&](const platform::SpawnRequest& r, bool) -> std::expected<pid_t, std::error_code> {
    seen.push_back(r);
    if (fail) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    return pid_t{4242};
  };
  ASSERT_TRUE(launch_helper(portable / kProgramFile, portable, updates, "0.9.9", fake).has_value());
  ASSERT_EQ(seen.size(), 1u);
  const auto copy = updates / "helper" / kHelperFile;
  EXPECT_EQ(seen[0].program, copy);
  EXPECT_EQ(seen[0].working_dir, portable);
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--apply-update", "--portable-dir", portable.string(),
                                                    "--updates-dir", updates.string(), "--wait-pid",
                                                    std::to_string(::getpid()), "--old-version", "0.9.9"}));
  std::ifstream in(copy);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "the program");
  EXPECT_NE(fs::status(copy).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(updates / "helper" / "left-over"));
  std::ifstream log(updates / "update.log");
  std::string line;
  std::getline(log, line);
  // Only the ending is compared, as the time handed to the log differs on each run.
  EXPECT_TRUE(line.ends_with(" updater started from 0.9.9")) << line;

  fail = true;
  auto r = launch_helper(portable / kProgramFile, portable, updates, "0.9.9", fake);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("starting the updater step"), std::string::npos) << r.error();
  // One request came from the successful launch and two from the refused one, 1 + 2 = 3: a refusal
  // is met with a second attempt.
  EXPECT_EQ(seen.size(), 3u) << "tried twice";
  // With no source file the copy step fails, before the spawner is reached.
  EXPECT_FALSE(launch_helper(portable / "missing", portable, updates, "0.9.9", fake).has_value());
  fs::remove_all(root);
}

}  // namespace
}  // namespace core::update::updater
