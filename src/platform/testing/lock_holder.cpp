/*
 * Forks a child that takes the lock and then sleeps, while the constructor waits on a pipe for the
 * one byte the child sends after flock succeeds.
 */
#include "platform/testing/lock_holder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform::testing {

ForeignLockHolder::ForeignLockHolder(const std::filesystem::path& file) {
  // Built before the fork, because allocating a string in the child would not be
  // async-signal-safe.
  const std::string path = file.string();
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    ::close(ready[0]);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char ok = 'k';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  ssize_t n;
  do {
    n = ::read(ready[0], &got, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // End of file (n == 0) means the child exited before writing: its exit closed the write end.
  if (n != 1) {
    std::fprintf(stderr, "lock holder failed to take %s\n", path.c_str());
    std::abort();
  }
}

ForeignLockHolder::~ForeignLockHolder() { kill(); }

void ForeignLockHolder::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Makes a later call, such as the destructor's after an explicit kill(), return at once.
  pid_ = -1;
}

}  // namespace platform::testing
