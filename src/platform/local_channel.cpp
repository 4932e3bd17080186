/*
 * Gives one process at a time ownership of a name through an flock, and carries streams between
 * processes over a Unix socket of that name. Claiming and connecting both check the name, then the
 * folder, then the path length before they touch a socket. A claim next takes the lock, and only
 * under it removes an old socket file, binds and listens. Lock and socket then move into the
 * server object, so the name is owned for as long as that object lives. Errors come back as values
 * holding the errno of the call that failed.
 */
#include "platform/local_channel.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace platform {
namespace {

using posix::Fd;

// Connections waiting to be accepted; past them a client is told "busy".
constexpr int kBacklog = 64;

// Takes the errno as an argument, so its value is fixed before the phrase lookup can disturb
// errno.
ChannelError failure(int err, ChannelError::Kind kind = ChannelError::Kind::Failure) {
  return {kind, err, error_phrase(err)};
}

ChannelError refused(const std::filesystem::path& folder, std::string_view why) {
  return {ChannelError::Kind::Failure, 0, fmt::format("{}: {}", folder.string(), why)};
}

// With "/" and "." barred, a name cannot leave the folder or collide with another name's ".lock"
// file. The spelled-out ranges ignore the locale and reject bytes above ASCII whether char is
// signed or not.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::expected<sockaddr_un, ChannelError> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Linux gives sun_path 108 bytes, so 107 bytes of path still fit with the terminator; a path of
  // 108 is refused instead of cut short, which would name another file.
  if (text.size() >= sizeof(addr.sun_path)) return std::unexpected(failure(ENAMETOOLONG));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Takes the lock file's flock without waiting. A lock on a file that was
// removed meanwhile (a cleaner of /tmp) would exclude no one, so the file is
// opened again until the locked one is the one under the name.
std::expected<Fd, ChannelError> lock_file(const std::filesystem::path& path) {
  for (;;) {
    // O_NOFOLLOW makes a symbolic link under the lock's name an error. O_CLOEXEC keeps a program
    // started later from inheriting the descriptor and, with it, the lock.
    Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return std::unexpected(failure(errno));
    // A lock held elsewhere gives EWOULDBLOCK, which the claimer gets with kind Failure, not Busy.
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
      if (errno != EINTR) return std::unexpected(failure(errno));
    struct stat held {}, named {};
    if (::fstat(lock.get(), &held) != 0) return std::unexpected(failure(errno));
    // Device and inode together identify the file. A failing stat means the name is gone, which
    // also leads to another pass.
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return lock;
  }
}

class UnixServer final : public ChannelServer {
 public:
  UnixServer(std::string name, std::filesystem::path path, Fd lock, Fd socket)
      : name_(std::move(name)), path_(std::move(path)), lock_(std::move(lock)), socket_(std::move(socket)) {}
  // The socket goes while the lock is still held, so no new owner's socket
  // can be the one removed.
  ~UnixServer() override {
    ::unlink(path_.c_str());
    socket_.reset();
  }

  const std::string& name() const noexcept override { return name_; }
  int native_handle() const noexcept override { return socket_.get(); }

 private:
  std::string name_;
  std::filesystem::path path_;
  // Outlives the destructor's body, which unlinks the path and closes the socket first.
  Fd lock_;
  Fd socket_;
};

class UnixChannel final : public LocalChannel {
 public:
  std::expected<std::unique_ptr<ChannelServer>, ChannelError> claim(std::string_view name) const override {
    if (!valid_name(name)) return std::unexpected(failure(EINVAL));
    const auto folder = channel_folder();
    if (auto ok = check_channel_folder(folder); !ok) return std::unexpected(ok.error());
    const auto socket_path = folder / std::string(name);
    const auto lock_path = folder / (std::string(name) + ".lock");
    auto addr = address_of(socket_path);
    if (!addr) return std::unexpected(addr.error());

    // Must come before the unlink below: without the lock, a second claimer would delete the
    // socket of a live server.
    auto lock = lock_file(lock_path);
    if (!lock) return std::unexpected(lock.error());

    // Whoever held the lock before is gone; its socket file may remain.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return std::unexpected(failure(errno));
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(failure(errno));
    // bind creates the socket file and fails with EADDRINUSE when the path exists, even if nobody
    // serves it, hence the unlink before.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
      return std::unexpected(failure(errno));
    // The folder already keeps others out; the file says the same.
    if (::chmod(socket_path.c_str(), 0600) != 0) return std::unexpected(failure(errno));
    // Comes after the chmod, so no client can connect before the file has its final mode; until
    // then a connect is refused and reads as NotFound.
    if (::listen(socket.get(), kBacklog) != 0) return std::unexpected(failure(errno));
    return std::make_unique<UnixServer>(std::string(name), socket_path, std::move(*lock), std::move(socket));
  }

  std::expected<Fd, ChannelError> connect(std::string_view name) const override {
    if (!valid_name(name)) return std::unexpected(failure(EINVAL));
    const auto folder = channel_folder();
    if (auto ok = check_channel_folder(folder); !ok) return std::unexpected(ok.error());
    auto addr = address_of(folder / std::string(name));
    if (!addr) return std::unexpected(addr.error());
    // Non-blocking, so that a server whose queue is full answers "busy" at
    // once instead of holding the caller.
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(failure(errno));
    int rc;
    do rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      // On a Unix stream socket EAGAIN means that the listener's queue is full.
      if (err == EAGAIN) return std::unexpected(failure(err, ChannelError::Kind::Busy));
      // ENOENT: no socket file. ECONNREFUSED: a file is there, but nobody listens on it.
      if (err == ENOENT || err == ECONNREFUSED) return std::unexpected(failure(err, ChannelError::Kind::NotFound));
      return std::unexpected(failure(err));
    }
    // Clears just O_NONBLOCK and keeps the other status flags.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(failure(errno));
    return socket;
  }

  bool peer_is_this_user(int fd) const override {
    auto peer = peer_credentials(fd);
    return peer && peer->uid == ::geteuid();
  }
};

}  // namespace

const LocalChannel& local_channel() {
  static const UnixChannel channel;
  return channel;
}

std::filesystem::path channel_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty value is not absolute either, so it takes the fallback, where the uid keeps the
  // folders of different users apart in the shared /tmp.
  if (runtime != nullptr && std::filesystem::path(runtime).is_absolute())
    return std::filesystem::path(runtime) / "brindle";
  return std::filesystem::path(fmt::format("/tmp/brindle-{}", ::geteuid()));
}

// Uses lstat, since stat would follow a link and report on its target.
std::expected<void, ChannelError> check_channel_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(failure(errno));
    // EEXIST is accepted because another process may create the folder between the two calls; the
    // second lstat puts whatever is there now through the same checks.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failure(errno));
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(failure(errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(refused(folder, "is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refused(folder, "is not a folder"));
  if (st.st_uid != ::geteuid()) return std::unexpected(refused(folder, "belongs to another user"));
  // 077 covers the group and other bits: 0710 & 077 is 010 and refused, 0700 & 077 is 0 and
  // accepted.
  if ((st.st_mode & 077) != 0)
    return std::unexpected(refused(folder, fmt::format("is open to other users (mode {:04o})", st.st_mode & 07777)));
  return {};
}

std::expected<PeerCredentials, ChannelError> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(failure(errno));
  // The kernel writes back the length it filled; a different one would leave part of the struct
  // unset.
  if (len != sizeof(cred)) return std::unexpected(failure(EPROTO));
  return PeerCredentials{cred.pid, cred.uid};
}

std::string error_phrase(int err) {
  std::string text = std::system_category().message(err);
  // Only an ASCII capital is changed: "Permission denied" becomes "permission denied", as 'P' (80)
  // - 65 + 97 is 112, 'p'.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace platform
