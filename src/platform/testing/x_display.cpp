/*
 * Starts Xvfb, learns its display number through a pipe, points DISPLAY at it and then starts
 * openbox, polling with xdotool until the window manager answers. Programs are launched through
 * one spawn helper, which passes on the current environment, so DISPLAY must be set before openbox
 * and xdotool run. The object owns both process ids and ends the processes when it is destroyed.
 */
#include "platform/testing/x_display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

extern char** environ;

namespace platform::testing {

namespace {

// Returns the child's pid, or -1 when it could not be started; the caller must reap it.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end with a null pointer.
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  // A program ended by a signal has no exit status, so it also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<XDisplay> XDisplay::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // Owns the processes from here on, so an early return stops whatever has already been started.
  XDisplay d;
  // Xvfb writes the display number it took on the descriptor it is given.
  const int child_fd = ::dup(fds[1]);
  // child_fd comes from dup, which does not copy close-on-exec, so it stays open in Xvfb under the
  // same number.
  d.xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(child_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  ::close(child_fd);
  ::close(fds[1]);
  if (d.xvfb_ < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  // Both write ends are closed in this process by now, so if Xvfb exits early, read returns 0 and
  // the number stays empty.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return std::nullopt;
  d.name_ = ":" + number;
  ::setenv("DISPLAY", d.name_.c_str(), 1);
  d.wm_ = spawn({"openbox", "--sm-disable"});
  if (d.wm_ < 0) return std::nullopt;
  // openbox owns the screen once it answers as the window manager. One that
  // ended while starting (seen on a loaded machine) is started again, or
  // every window activation on the display would wait in vain.
  for (int i = 0, restarts = 0; i < 200; ++i) {
    if (run_program({"xdotool", "get_desktop"}) == 0) break;
    int status = 0;
    // With WNOHANG this returns 0 while openbox is still running; its own pid means it has ended
    // and been reaped.
    if (::waitpid(d.wm_, &status, WNOHANG) == d.wm_) {
      std::fprintf(stderr, "openbox ended while starting (status %d)%s\n", status, restarts < 3 ? "; starting it again" : "");
      // Three restarts are allowed; a fourth early end sets -1, which also keeps the destructor
      // from signalling a pid that was already reaped.
      d.wm_ = restarts++ < 3 ? spawn({"openbox", "--sm-disable"}) : -1;
      if (d.wm_ < 0) return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return d;
}

XDisplay::XDisplay(XDisplay&& o) noexcept
    : name_(std::move(o.name_)), xvfb_(std::exchange(o.xvfb_, -1)), wm_(std::exchange(o.wm_, -1)) {}

XDisplay::~XDisplay() {
  // The window manager goes before the server it is connected to; stop ignores the -1 of a
  // moved-from object.
  stop(wm_);
  stop(xvfb_);
}

}  // namespace platform::testing
