/*
 * Runs restart against a recording shell, once with a probe program that writes down what it was
 * given and once with a path that does not exist. The first test reads the probe's file to check
 * arguments, marker and descriptors, and the second checks the exit code and the log.
 */
#include "app/single/single.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/testing/fake_web_shell.hpp"
#include "base/log.hpp"
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"

namespace app::single::brindle_case_app_single_restart_test {
namespace {

// Polls for the file because restart does not wait for the process it starts. 1000 tries with
// pauses of 10 ms give it about 10 s.
std::optional<std::string> wait_file(const std::filesystem::path& p) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(p);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(Restart, StartsTheProgramWithTheRestartArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string lines;
  } cases[] = {
      {{}, ""},
      {{"--window-rect", "-8,0,1280,800"}, "arg --window-rect\narg -8,0,1280,800\n"},
  };
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    platform::testing::ScopedEnv env;
    env.set("BRINDLE_PROBE_OUT", (dir / "out").c_str());
    env.set("BRINDLE_RESTARTED", "0");  // replaced, not doubled
    // A descriptor left open without close-on-exec must not reach the new process.
    const int stray = ::open("/dev/null", O_RDONLY);
    // restart closes descriptors from 3 upwards, so a lower number would be one of the standard
    // three and prove nothing.
    ASSERT_GE(stray, 3);
    testing::FakeWebShell shell(context::CommandTable(), [](shell::IpcCall&) { return false; });
    restart(shell, c.args, BRINDLE_RESTART_PROBE);
    ::close(stray);
    EXPECT_EQ(shell.exit_code(), 0);
    auto out = wait_file(dir / "out");
    ASSERT_TRUE(out.has_value());
    // The last line shows that the stray descriptor was closed, and "restarted 1" that the "0" set
    // above was replaced.
    EXPECT_EQ(*out, c.lines + "restarted 1\nfds 0 1 2\n");
  }
}

TEST(Restart, MissingProgramTriesInPlaceThenEndsWithOne) {
  base::log::ScopedCapture logs;
  testing::FakeWebShell shell(context::CommandTable(), [](shell::IpcCall&) { return false; });
  // The path must not exist: an execv that succeeded would replace the test process itself.
  restart(shell, {"--window-rect", "1,1,300,300"}, "/nonexistent/brindle");
  EXPECT_EQ(shell.exit_code(), 1);
  auto warn = logs->with_message("restart: the new process did not start, linux restart");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].target, "Brindle::single");
  EXPECT_EQ(warn[0].level, base::log::Level::warn);
  EXPECT_FALSE(warn[0].field("error").empty());
  auto records = logs->records();
  // Exactly two records, the warning from the spawn and then the error from execv.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, base::log::Level::error) << "the in-place road failed too";
}

}  // namespace
}  // namespace app::single
