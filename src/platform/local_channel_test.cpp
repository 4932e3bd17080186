/*
 * Exercises the channel with real sockets, folders and child processes. Cases that claim or
 * connect by name first point XDG_RUNTIME_DIR at a temporary folder, since the channel reads that
 * variable on each call. Those that need a second user fork a child that gives up root, and are
 * skipped when the tests do not run as root. Dead or foreign peers are built from raw sockets,
 * because the channel itself would refuse or clean up such states.
 */
#include "platform/local_channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"

namespace platform {
namespace {

using platform::posix::Fd;
namespace fs = std::filesystem;

// The user the other-user cases run their child as.
constexpr uid_t kNobody = 65534;

// Must be constructed before the first claim or connect of a test. It creates "run" but not
// "brindle" inside it, so the channel's own folder creation is exercised too.
struct Runtime {
  testing::TempDir dir;
  testing::ScopedEnv env;
  Runtime() {
    fs::create_directory(dir / "run");
    env.set("XDG_RUNTIME_DIR", (dir / "run").c_str());
  }
  fs::path folder() const { return dir / "run" / "brindle"; }
};

sockaddr_un address(const fs::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed struct supplies the terminator.
  std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
  return a;
}

// Runs `body` in a child that has become the other user; its exit code.
int as_other_user(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it neither returns into the test runner nor runs the
  // destructors of the objects copied from the parent.
  if (pid == 0) {
    // The group goes first: once setuid has dropped root, setgid would be denied. Exit code 90
    // marks a failed switch, apart from the 0 and 1 that the body returns.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit status (0 to 255) can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool can_switch_users() { return ::geteuid() == 0; }

TEST(ChannelFolder, FollowsTheRuntimeFolder) {
  testing::ScopedEnv env;
  struct Case {
    const char* runtime;
    std::string folder;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/brindle"},
      {"relative/run", "/tmp/brindle-" + std::to_string(::geteuid())},
      {"", "/tmp/brindle-" + std::to_string(::geteuid())},
      {nullptr, "/tmp/brindle-" + std::to_string(::geteuid())},
  };
  // The relative, empty and null values all expect the /tmp folder; null stands for an unset
  // variable.
  for (const auto& c : cases) {
    env.set("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(channel_folder(), c.folder) << (c.runtime ? c.runtime : "<unset>");
  }
}

TEST(ChannelFolder, CreatedPrivateAndRefusedWhenOthersCouldReachIt) {
  if (!can_switch_users()) GTEST_SKIP() << "needs root to give a folder to another user";
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const fs::path& other)> make;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, ""},
      {"private", [](const fs::path& f, const fs::path&) { ::mkdir(f.c_str(), 0700); }, ""},
      {"a link to a private folder",
       [](const fs::path& f, const fs::path& other) {
         ::mkdir(other.c_str(), 0700);
         // The target is itself a private folder of this user, so the link alone can be the reason
         // for the refusal.
         fs::create_directory_symlink(other, f);
       },
       "is a symbolic link"},
      {"another owner",
       [](const fs::path& f, const fs::path&) {
         ::mkdir(f.c_str(), 0700);
         // The mode stays 0700, which leaves the owner as the one thing wrong. A failed ASSERT
         // here leaves just this lambda, not the test.
         ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
       },
       "belongs to another user"},
      {"open to everyone",
       [](const fs::path& f, const fs::path&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0755);
       },
       "is open to other users (mode 0755)"},
      {"open to the group for passing through",
       [](const fs::path& f, const fs::path&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0710);
       },
       "is open to other users (mode 0710)"},
      {"a file", [](const fs::path& f, const fs::path&) { ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600)); },
       "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so nothing made by one case is found by the next.
    testing::TempDir dir;
    const auto folder = dir / "brindle";
    c.make(folder, dir / "elsewhere");
    auto checked = check_channel_folder(folder);
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error().message;
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // Checked for the created folder and the existing one alike; the mask 07777 would also show
      // a stray sticky or set-id bit.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      ASSERT_FALSE(checked.has_value());
      // Compares the whole message, so the path, the reason and the four-digit octal mode are all
      // fixed, as in "<folder>: is open to other users (mode 0710)".
      EXPECT_EQ(checked.error().message, folder.string() + ": " + c.refusal);
    }
  }
}

TEST(LocalChannel, OneClaimAtATimeAndTheNextAfterIt) {
  Runtime rt;
  const auto& channel = local_channel();
  auto first = channel.claim("Brindle-0123456789abcdef");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // A claim through another open file is refused even inside one process.
  auto second = channel.claim("Brindle-0123456789abcdef");
  ASSERT_FALSE(second.has_value());
  // EWOULDBLOCK equals EAGAIN on Linux, which is why the phrase below is the one for a resource
  // that is unavailable. flock belongs to the open file, so two opens in one process conflict like
  // two processes.
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  EXPECT_EQ(second.error().message, "resource temporarily unavailable");
  // Another name is another channel.
  EXPECT_TRUE(channel.claim("Brindle-fedcba9876543210").has_value());

  struct stat st {};
  ASSERT_EQ(::lstat((rt.folder() / "Brindle-0123456789abcdef").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // This mode comes from the chmod in claim; after bind alone it would depend on the umask, for
  // example 0755 under 022.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Destroys the server inside the expected, which removes the socket file and gives up the lock;
  // the next claim depends on both having happened here.
  first->reset();
  auto again = channel.claim("Brindle-0123456789abcdef");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Succeeds although nobody accepts: the kernel completes a connection as soon as it is queued.
  EXPECT_TRUE(channel.connect("Brindle-0123456789abcdef").has_value());
}

TEST(LocalChannel, ConnectTellsBusyFromNobodyThere) {
  Runtime rt;
  const auto& channel = local_channel();
  const std::string name = "Brindle-00000000000000aa";

  // The connect creates the missing folder during its check, so the ENOENT comes from the absent
  // socket file.
  auto none = channel.connect(name);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ChannelError::Kind::NotFound);
  EXPECT_EQ(none.error().code, ENOENT);

  // A socket file whose owner died without removing it.
  {
    ASSERT_TRUE(check_channel_folder(rt.folder()).has_value());
    Fd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    auto a = address(rt.folder() / name);
    // Bound but never listening. Closing the descriptor at the end of the block leaves the file in
    // place, so the next connect finds a socket that refuses it.
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  auto stale = channel.connect(name);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ChannelError::Kind::NotFound);
  EXPECT_EQ(stale.error().code, ECONNREFUSED);

  // The next claim takes the name over from the dead socket.
  auto server = channel.claim(name);
  ASSERT_TRUE(server.has_value()) << server.error().message;

  // Nobody accepts: the queue fills, then the server is busy.
  std::vector<Fd> queued;
  std::optional<ChannelError> refused;
  // The server's backlog is 64, far below 1000, so a refusal is what should end the loop; the
  // bound only stops it if the queue never fills.
  for (int i = 0; i < 1000 && !refused; ++i) {
    auto c = channel.connect(name);
    if (c)
      queued.push_back(std::move(*c));
    else
      refused = c.error();
  }
  ASSERT_TRUE(refused.has_value()) << "the queue never filled";
  EXPECT_EQ(refused->kind, ChannelError::Kind::Busy);
  EXPECT_FALSE(queued.empty());

  // A connected stream blocks again for its reader.
  const int flags = ::fcntl(queued.front().get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
}

TEST(LocalChannel, NamesOtherThanLettersDigitsAndDashesAreRefused) {
  Runtime rt;
  // In turn: nothing, a step to the parent folder, a separator, a space, and a letter whose two
  // UTF-8 bytes lie outside ASCII.
  for (const char* name : {"", "../Brindle-x", "a/b", "Brindle x", "Brindle-\xc3\xa9"}) {
    EXPECT_FALSE(local_channel().claim(name).has_value()) << name;
    EXPECT_FALSE(local_channel().connect(name).has_value()) << name;
  }
  EXPECT_FALSE(fs::exists(rt.dir / "Brindle-x"));
}

TEST(LocalChannel, PeerOfAnotherUserIsNotThisUser) {
  if (!can_switch_users()) GTEST_SKIP() << "needs root to start a child as another user";
  testing::TempDir dir;
  // Open to the child for this case only: the channel's own folder never is.
  ::chmod(dir.path().c_str(), 0755);
  const auto ours = dir / "ours";
  // The other user may enter the outer folder (0755) but not create files in it, so its server
  // needs a folder of its own to bind in.
  fs::create_directory(dir / "their-folder");
  ASSERT_EQ(::chown((dir / "their-folder").c_str(), kNobody, kNobody), 0);
  const auto theirs = dir / "their-folder" / "theirs";

  // A server of ours, a client of theirs.
  Fd server(::socket(AF_UNIX, SOCK_STREAM, 0));
  auto a = address(ours);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::chmod(ours.c_str(), 0666);
  ASSERT_EQ(::listen(server.get(), 4), 0);
  // The child can connect and exit before anyone accepts, because the listen queue of 4 holds its
  // connection; waiting for it first therefore cannot deadlock.
  EXPECT_EQ(as_other_user([&] {
              Fd c(::socket(AF_UNIX, SOCK_STREAM, 0));
              return ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 0 : 1;
            }),
            0);
  // The client has already exited here. Its uid can still be read, since the kernel recorded the
  // credentials at connect.
  Fd from_them(::accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(from_them);
  EXPECT_FALSE(local_channel().peer_is_this_user(from_them.get()));
  auto cred = peer_credentials(from_them.get());
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->uid, kNobody);

  // A server of theirs (it listens, then waits for us to go), a client of ours.
  int ready[2];
  // The pipe tells the parent when the child listens; without it the connect below could run
  // before the socket exists.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The switch must precede listen, because a client is shown the credentials the server had
    // when it called listen.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    auto t = address(theirs);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&t), sizeof(t)) != 0 || ::listen(s.get(), 4) != 0) ::_exit(91);
    char go = 1;
    (void)::write(ready[1], &go, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char go = 0;
  // The parent's write end is closed above, so if the child exits early the read returns 0 and the
  // assertion fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &go, 1), 1);
  ::close(ready[0]);
  Fd to_them(::socket(AF_UNIX, SOCK_STREAM, 0));
  auto t = address(theirs);
  ASSERT_EQ(::connect(to_them.get(), reinterpret_cast<sockaddr*>(&t), sizeof(t)), 0);
  EXPECT_FALSE(local_channel().peer_is_this_user(to_them.get()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // And one of our own on both ends.
  int pair[2];
  // A socketpair is connected from the start and both ends carry this process's credentials, so
  // this is the one case expected to be true.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Fd p0(pair[0]), p1(pair[1]);
  EXPECT_TRUE(local_channel().peer_is_this_user(p0.get()));
}

}  // namespace
}  // namespace platform
