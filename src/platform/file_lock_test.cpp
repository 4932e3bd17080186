/*
 * Checks the flock-based lock against a second handle in the same process, against another process
 * played by ForeignLockHolder, and against a lock file that is replaced, a link or owned by
 * someone else. The fixture gives each test a fresh folder and a handle not yet acquired, and
 * locked_elsewhere probes the file from outside that handle. Waiting cases run acquire on a second
 * thread, then release or kill the holder and collect the result from a future.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <string>

#include "platform/posix_fd.hpp"
#include "platform/testing/lock_holder.hpp"
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using platform::LockError;
using platform::testing::ForeignLockHolder;
using platform::testing::TempDir;

// Whether some open file description holds a flock on the file.
bool locked_elsewhere(const std::filesystem::path& file) {
  platform::posix::Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  // A flock belongs to the open file description, so this fresh open conflicts even with a lock
  // held by the same process. If the file is free, the probe takes the lock itself and drops it
  // when fd closes on return.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

class FileLockTest : public ::testing::Test {
 protected:
  // Declaration order matters: file is built from tmp, and lock from file.
  TempDir tmp;
  std::filesystem::path file = tmp / "credman.lock";
  std::shared_ptr<platform::NamedLock> lock = platform::open_file_lock(file);
};

TEST_F(FileLockTest, HoldsUntilReleased) {
  EXPECT_EQ(lock->name(), file.string());
  {
    auto held = lock->acquire(1s);
    ASSERT_TRUE(held);
    EXPECT_TRUE(locked_elsewhere(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_FALSE(locked_elsewhere(file));
}

TEST_F(FileLockTest, ThreadsAndOtherHandlesOfTheProcessWait) {
  auto other = platform::open_file_lock(file);
  auto held = lock->acquire(1s);
  ASSERT_TRUE(held);
  auto waited = other->acquire(30ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, LockError::Kind::TimedOut);
  EXPECT_EQ(lock->acquire(0ms).error().kind, LockError::Kind::TimedOut);

  auto later = std::async(std::launch::async, [&] { return other->acquire(10s).has_value(); });
  held->reset();
  EXPECT_TRUE(later.get());
}

TEST_F(FileLockTest, AnotherProcessMakesItWaitUntilKilled) {
  ForeignLockHolder holder(file);
  // The holder is another process, so the in-process mutex is free and this wait runs in the flock
  // polling loop.
  auto waited = lock->acquire(100ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, LockError::Kind::TimedOut);

  auto later = std::async(std::launch::async, [&] { return lock->acquire(20s).has_value(); });
  holder.kill();
  EXPECT_TRUE(later.get());
}

TEST_F(FileLockTest, AFileReplacedWhileWaitingIsNotTrusted) {
  ForeignLockHolder holder(file);
  auto later = std::async(std::launch::async, [&] {
    auto held = lock->acquire(20s);
    // The lock taken must be on the file that is there now.
    return held.has_value() && locked_elsewhere(file);
  });
  std::this_thread::sleep_for(20ms);  // let the waiter open the old file (not needed for correctness)
  // A waiter that already has the old file open gets its lock, sees that the path no longer leads
  // to it, and starts over with a new file. A waiter that starts later simply creates the new one.
  std::filesystem::remove(file);
  holder.kill();
  EXPECT_TRUE(later.get());
}

TEST_F(FileLockTest, RefusesALinkOrAForeignFile) {
  std::ofstream(tmp / "target") << "";
  std::filesystem::create_symlink(tmp / "target", file);
  auto linked = lock->acquire(1s);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, LockError::Kind::Failure);
  EXPECT_EQ(linked.error().message, "open lock file: Too many levels of symbolic links (errno 40)");

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  // The link has to go first, or the stream below would write through it to the target.
  std::filesystem::remove(file);
  std::ofstream(file) << "";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto foreign = lock->acquire(1s);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "lock file is not owned by this user");
}

TEST(FileLockDefault, LivesInTheRuntimeFolderElseTmp) {
  platform::testing::ScopedEnv env;
  const std::string file = "vellum-credman-" + std::to_string(::geteuid()) + ".lock";
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(platform::default_lock_file(), "/run/user/7/" + file);
  env.set("XDG_RUNTIME_DIR", "relative");
  EXPECT_EQ(platform::default_lock_file(), "/tmp/" + file);
  env.set("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(platform::default_lock_file(), "/tmp/" + file);
}

}  // namespace
