#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/posix_fd.hpp"

namespace platform {
namespace {

using posix::Fd;
using Clock = std::chrono::steady_clock;

// One mutex per lock file for the whole process, so that threads wait on it
// instead of polling the file against each other.
std::shared_ptr<std::timed_mutex> local_mutex(const std::string& key) {
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<std::timed_mutex>> registry;
  std::lock_guard lk(registry_mu);
  auto& slot = registry[key];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::timed_mutex>();
    slot = m;
  }
  return m;
}

class FileHold final : public LockHold {
 public:
  FileHold(Fd fd, std::unique_lock<std::timed_mutex> local) : fd_(std::move(fd)), local_(std::move(local)) {}
  // Closing the descriptor releases the flock before the local mutex lets the next thread in.
  ~FileHold() override { fd_.reset(); }

 private:
  Fd fd_;
  std::unique_lock<std::timed_mutex> local_;
};

class FileLock final : public NamedLock {
 public:
  explicit FileLock(std::filesystem::path file)
      : file_(std::move(file)), name_(file_.string()), local_(local_mutex(name_)) {}

  const std::string& name() const noexcept override { return name_; }

  std::expected<LockGuard, LockError> acquire(std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    std::unique_lock local(*local_, std::defer_lock);
    if (!local.try_lock_until(deadline)) return std::unexpected(timed_out());
    for (;;) {
      Fd fd(::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return std::unexpected(failure(posix::errno_text("open lock file", errno)));
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(posix::errno_text("stat lock file", errno)));
      if (!S_ISREG(st.st_mode)) return std::unexpected(failure("lock file is not a regular file"));
      if (st.st_uid != ::geteuid()) return std::unexpected(failure("lock file is not owned by this user"));

      auto pause = std::chrono::milliseconds(1);
      for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(failure(posix::errno_text("lock", errno)));
        auto now = Clock::now();
        if (now >= deadline) return std::unexpected(timed_out());
        // flock has no timed wait: poll, backing off to keep the wait cheap.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
      }

      // The file may have been removed or replaced (a /tmp cleaner) while we
      // waited; a lock on a file nobody else can open would exclude no one.
      struct stat now {};
      if (::stat(file_.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
        return LockGuard(std::make_unique<FileHold>(std::move(fd), std::move(local)));
      if (Clock::now() >= deadline) return std::unexpected(timed_out());
    }
  }

 private:
  static LockError timed_out() { return {LockError::Kind::TimedOut, "timed out"}; }
  static LockError failure(std::string message) { return {LockError::Kind::Failure, std::move(message)}; }

  std::filesystem::path file_;
  std::string name_;
  std::shared_ptr<std::timed_mutex> local_;
};

}  // namespace

std::filesystem::path default_lock_file() {
  auto file = fmt::format("vellum-credman-{}.lock", ::geteuid());
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && std::filesystem::path(runtime).is_absolute()) return std::filesystem::path(runtime) / file;
  return std::filesystem::path("/tmp") / file;
}

std::shared_ptr<NamedLock> open_file_lock(std::filesystem::path file) {
  return std::make_shared<FileLock>(std::move(file));
}

}  // namespace platform
