#pragma once
// Another process holding a lock file, for tests of what waiters do.
#include <sys/types.h>

#include <filesystem>

namespace platform::testing {

class ForeignLockHolder {
 public:
  // Forks a child that takes flock(LOCK_EX) on the file and keeps it until
  // killed; returns once the child holds it. Aborts the test run on failure.
  explicit ForeignLockHolder(const std::filesystem::path& file);
  ~ForeignLockHolder();
  ForeignLockHolder(const ForeignLockHolder&) = delete;
  ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

  // SIGKILL, as a crash would, and reap the child.
  void kill();
  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace platform::testing
