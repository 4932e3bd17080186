/*
 * Runs the process helpers against real children: short shell scripts, /bin/sleep and a copy of
 * it. Each test works in a scratch folder that the fixture makes and removes, and scripts leave
 * their findings there as text files. Only the fallback between the two starts is tested with a
 * fake spawner, since it needs failures on demand. The 20 s limits are upper bounds; the waits
 * return once the child has ended.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running side by side out of each other's folder; remove_all
    // clears what an earlier process with the same pid may have left.
    dir_ = fs::temp_directory_path() / ("platform_process." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The child reports its session, its open descriptors and where they lead.
TEST_F(Process, ADetachedChildHasItsOwnSessionAndOnlyItsStandardStreams) {
  // A descriptor of ours that must not reach the child.
  const int held = ::open((dir_ / "held.lock").c_str(), O_CREAT | O_RDWR, 0600);
  // It was opened without O_CLOEXEC, so exec alone would pass it on; the spawner has to close it.
  ASSERT_GE(held, 0);
  const auto out = dir_ / "report";
  // Simple commands only: the shell's own descriptors stay as the child got them.
  const std::string script = "find /proc/$$/fd -mindepth 1 -printf '%f %l\\n' | sort > '" + out.string() +
                             ".fds'; cut -d' ' -f6 /proc/$$/stat > '" + out.string() + ".sid'; echo $$ > '" +
                             out.string() + ".pid'";
  auto child = spawn_detached({"/bin/sh", {"-c", script}, dir_});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(child->wait_exit(20s), 0u);
  ::close(held);
  EXPECT_EQ(read_text(out.string() + ".fds"), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
  // Field 6 of /proc/<pid>/stat is the session id, and a session leader's id equals its own pid.
  EXPECT_EQ(read_text(out.string() + ".sid"), read_text(out.string() + ".pid")) << "it leads a session of its own";
}

TEST_F(Process, TheSecondStartLeavesTheOwnSessionOut) {
  struct Case {
    bool first_fails, second_fails;
    std::vector<bool> calls;
    bool started;
  };
  // Second row: the start with a session fails, the one without succeeds, so the calls are true
  // then false and a child is returned.
  const Case cases[] = {
      {false, false, {true}, true},
      {true, false, {true, false}, true},
      {true, true, {true, false}, false},
  };
  for (const auto& c : cases) {
    std::vector<bool> calls;
    Spawner fake = [&](const SpawnRequest&, bool own_session) -> std::expected<pid_t, std::error_code> {
      calls.push_back(own_session);
      const bool fail = calls.size() == 1 ? c.first_fails : c.second_fails;
      // The two starts fail with different errors, so the check below can tell which one came
      // back.
      if (fail) return std::unexpected(std::make_error_code(calls.size() == 1 ? std::errc::operation_not_permitted
                                                                              : std::errc::no_such_file_or_directory));
      // Nothing waits on or signals this pid, so it need not exist.
      return pid_t{4242};
    };
    auto r = spawn_detached({"/bin/true", {}, dir_}, fake);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r.has_value(), c.started);
    if (!r) {
      EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory) << "the second failure is the one returned";
    }
  }
}

TEST_F(Process, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<std::uint32_t> code;
  };
  // The last script kills its own shell: SIGSEGV is 11 on Linux, so 0xC000000B is expected.
  const Case cases[] = {
      {"exit 0", 0u}, {"exit 1", 1u}, {"exit 101", 101u}, {"kill -SEGV $$", 0xC0000000u + SIGSEGV},
  };
  for (const auto& c : cases) {
    auto child = spawn_detached({"/bin/sh", {"-c", c.script}, dir_});
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->wait_exit(20s), c.code) << c.script;
  }
  auto running = spawn_detached({"/bin/sleep", {"30"}, dir_});
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->wait_exit(300ms), std::nullopt) << "still running";
  ::kill(running->pid(), SIGKILL);
  // The wait that ran out reaped nothing, so the same Child can be asked again; SIGKILL is 9,
  // giving 0xC0000009.
  EXPECT_EQ(running->wait_exit(20s), 0xC0000000u + SIGKILL);
}

TEST_F(Process, WaitForExitWaitsForTheProcessThenItsProgramFile) {
  // A program file in use while its copy runs: ETXTBSY until it ends.
  const auto program = dir_ / "sleeper";
  // The copy belongs to the test and can be opened for writing once idle; a file it may not write
  // would count as busy throughout.
  fs::copy_file("/bin/sleep", program);
  auto running = spawn_detached({program, {"1"}, dir_});
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(wait_for_exit(running->pid(), 100ms, program)) << "still running";
  EXPECT_TRUE(wait_for_exit(running->pid(), 20s, program));
  // wait_for_exit left the child unreaped, so its code is still here. Taking it frees the pid,
  // which the last check relies on.
  EXPECT_EQ(running->wait_exit(5s), 0u);
  // A process id that names nothing has ended; a missing program file is free.
  EXPECT_TRUE(wait_for_exit(running->pid(), 1s, dir_ / "missing"));
}

}  // namespace
}  // namespace platform
