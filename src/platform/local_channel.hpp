#pragma once
// A channel between processes of one user on this machine, known by a name:
// one process claims the name and serves it, the others connect to it.
//
// Linux: a Unix domain socket in a folder only this user can enter,
// $XDG_RUNTIME_DIR/brindle (else /tmp/brindle-<uid>), and beside it a lock
// file whose flock the claimer holds for its life. The lock decides who owns
// the name, so a socket file left by a killed owner is simply replaced by the
// next claimer. The abstract socket namespace is never used: any user could
// take a name there first.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/posix_fd.hpp"

namespace platform {

struct ChannelError {
  enum class Kind {
    Busy,      // the server is there but takes no connection now
    NotFound,  // nobody serves the name
    Failure,
  };
  Kind kind = Kind::Failure;
  int code = 0;  // the errno behind it; 0 for a refused folder
  // A short lower-case phrase ("connection refused", "resource temporarily
  // unavailable", "/run/user/0/brindle: belongs to another user").
  std::string message;
};

// Held while alive: the claimed name and its listening end.
class ChannelServer {
 public:
  virtual ~ChannelServer() = default;
  virtual const std::string& name() const noexcept = 0;
  // The listening descriptor (non-blocking, close-on-exec), for the caller's
  // own accept loop. It stays owned by the server.
  virtual int native_handle() const noexcept = 0;
};

class LocalChannel {
 public:
  virtual ~LocalChannel() = default;
  // Claims the name and starts listening; fails when another process holds
  // it. `name` is letters, digits and "-".
  virtual std::expected<std::unique_ptr<ChannelServer>, ChannelError> claim(std::string_view name) const = 0;
  // A connected, blocking stream to the name's server.
  virtual std::expected<posix::Fd, ChannelError> connect(std::string_view name) const = 0;
  // Whether the process at the other end of a connected stream runs as this
  // process's user; false when that cannot be told.
  virtual bool peer_is_this_user(int fd) const = 0;
};

// The Linux channel in its folder.
const LocalChannel& local_channel();

// $XDG_RUNTIME_DIR/brindle when XDG_RUNTIME_DIR is an absolute path, else
// /tmp/brindle-<uid>.
std::filesystem::path channel_folder();

// Creates the folder 0700 when missing; refuses one that is a symbolic link,
// not a folder, belongs to another user or is open to anyone but its owner.
std::expected<void, ChannelError> check_channel_folder(const std::filesystem::path& folder);

// The process and user at the other end of a connected Unix socket.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};
std::expected<PeerCredentials, ChannelError> peer_credentials(int fd);

// The lower-case phrase of an errno ("permission denied").
std::string error_phrase(int err);

}  // namespace platform
