/*
 * Starts programs through posix_spawn and waits for processes to end. A SpawnRequest passes
 * through spawn_detached to a spawner, and the pid comes back inside a Child, whose wait_exit
 * polls for the exit and reaps it. wait_for_exit watches a pid through a pidfd instead, so the
 * process need not be a child, and then gives the program file time to become free.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kExitPoll = 100ms;
constexpr auto kFilePoll = 200ms;
// After the process has gone, how long its program file may stay busy.
constexpr auto kFileWait = 20s;
constexpr std::uint32_t kSignalBase = 0xC0000000;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Yes when the file opens for writing (closed at once, never truncated) or
// is gone; no while it is busy (a running program's file is ETXTBSY).
bool file_free(const std::filesystem::path& program) {
  const int fd = ::open(program.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Any other failure, such as a missing permission, counts as busy too, so wait_file keeps trying
  // until its deadline.
  return errno == ENOENT;
}

bool wait_file(const std::filesystem::path& program, std::chrono::steady_clock::time_point until) {
  for (;;) {
    // The file is tried before the clock is read, so a deadline already past still gets one try.
    if (file_free(program)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kFilePoll);
  }
}

}  // namespace

std::optional<std::uint32_t> Child::wait_exit(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // This waitpid has reaped the child, so the code can be had only once; asking again normally
    // fails with ECHILD and gives none.
    if (r == pid_) {
      if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) return kSignalBase + static_cast<std::uint32_t>(WTERMSIG(status));
    } else if (r < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(kExitPoll);
  }
}

std::expected<pid_t, std::error_code> posix_spawner(const SpawnRequest& request, bool own_session) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(last_error());
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(last_error());
  }
  int rc = 0;
  for (int fd = 0; fd <= 2 && rc == 0; ++fd)
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, request.working_dir.c_str());
  // Blocked and ignored signals would otherwise carry over into the new program; it starts with
  // none blocked and all at their defaults.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);

  // argv points into these strings, so the list must be complete before the pointers are taken:
  // growing it could move them.
  std::vector<std::string> words;
  words.push_back(request.program.string());
  words.insert(words.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return pid;
}

std::expected<Child, std::error_code> spawn_detached(const SpawnRequest& request, const Spawner& spawner) {
  auto pid = spawner(request, true);
  // Any failure leads here, not just a refused session, so a missing program is tried twice.
  if (!pid) pid = spawner(request, false);
  if (!pid) return std::unexpected(pid.error());
  return Child(*pid);
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds d, const std::filesystem::path& program) {
  const auto start = std::chrono::steady_clock::now();
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0 && errno != ESRCH) {
    // The process cannot be watched: only its program file tells.
    return wait_file(program, start + d);
  }
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    // poll takes an int and waits without end on a negative timeout, so the limit is clamped to
    // what an int can hold.
    const auto ms = static_cast<int>(std::clamp<std::int64_t>(d.count(), 0, 0x7FFFFFFE));
    int r = 0;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    ::close(pfd);
    // A pidfd turns readable at the exit without reaping, so a child's code is still there for
    // wait_exit.
    if (r <= 0) return false;
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  // With d at 30 s and an exit after 5 s, 25 s remain and the cap makes it 20 s; with 10 s and 4 s
  // it is 6 s. A negative rest becomes zero below, which still means one try.
  const auto left = std::min<std::chrono::steady_clock::duration>(d - spent, kFileWait);
  wait_file(program, std::chrono::steady_clock::now() + std::max(left, std::chrono::steady_clock::duration::zero()));
  return true;
}

}  // namespace platform
