#pragma once
// A per-user lock shared by every process of the program. A holder that dies
// releases it; the next waiter simply takes it.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace platform {

struct LockError {
  enum class Kind { TimedOut, Failure };
  Kind kind = Kind::Failure;
  std::string message;
};

// Held while alive; destroying it releases the lock.
class LockHold {
 public:
  virtual ~LockHold() = default;
};
using LockGuard = std::unique_ptr<LockHold>;

class NamedLock {
 public:
  virtual ~NamedLock() = default;
  // The name errors report (the lock file's path on Linux).
  virtual const std::string& name() const noexcept = 0;
  // Waits at most `limit`, then fails with TimedOut. Not reentrant: a thread
  // that already holds the lock waits for itself.
  virtual std::expected<LockGuard, LockError> acquire(std::chrono::milliseconds limit) = 0;
};

}  // namespace platform
