#pragma once
// The loopback relay's shared state: its listener's port, the token every
// relay URL starts with, and the one session that says where the pages'
// media-server traffic goes. Bound once before the core opens and shared by
// the core, the accept loop and every connection.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "net/client.hpp"
#include "net/config.hpp"

namespace core::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The media server always sits under this path on a guild host.
inline constexpr std::string_view kMediaBasePath = "/lk";
// Pending connections the kernel keeps before the accept loop takes them.
inline constexpr int kListenBacklog = 128;

// A guild host's media server, reached over TLS with the host's pin through
// the core's own client.
struct Pinned {
  std::string authority;  // host, and ":port" when the origin named one
  std::string base_path{kMediaBasePath};
  net::client::NetClient client;
};

// A media server on a loopback socket address, over plain TCP.
struct Direct {
  tcp::endpoint address;
};

class RelayUpstream {
 public:
  // Only "https://host[:port]" with an empty or "/" path: no credentials,
  // query or fragment. The error is the text the caller reports.
  static std::expected<RelayUpstream, std::string> pinned(std::string_view origin, net::client::NetClient client);
  // Only a loopback address (127.0.0.0/8, ::1) with a port, and only when the
  // core's outbound policy allows it: the session's token goes there in the clear.
  static std::expected<RelayUpstream, std::string> direct(const tcp::endpoint& address, const net::NetConfig& policy);

  const Pinned* as_pinned() const { return std::get_if<Pinned>(&kind_); }
  const Direct* as_direct() const { return std::get_if<Direct>(&kind_); }
  bool is_pinned() const { return as_pinned() != nullptr; }

 private:
  explicit RelayUpstream(std::variant<Pinned, Direct> k) : kind_(std::move(k)) {}
  std::variant<Pinned, Direct> kind_;
};

// Looked up by a key still inside the request's path, without a copy of it.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
};
using SessionTable = std::unordered_map<std::string, RelayUpstream, KeyHash, std::equal_to<>>;

// 16 bytes of the system's cryptographic generator as 32 lower-case hex digits.
std::string random_id();

class Relay;

struct BoundRelay {
  std::shared_ptr<Relay> relay;
  tcp::acceptor listener;
};

class Relay {
 public:
  struct Session {
    std::string key;
    std::string url;
  };

  // Listens on 127.0.0.1 with a port the system picks. The error names what failed.
  static std::expected<BoundRelay, std::string> bind(const asio::any_io_executor& ex);

  // Makes `upstream` the only session: every earlier key is refused from
  // now on (connections already bridged go on).
  Session register_session(RelayUpstream upstream);
  // Whether a session with this key existed; it is gone either way.
  bool unregister(std::string_view key);
  // A copy of the session's upstream, so a request keeps it whatever happens next.
  std::optional<RelayUpstream> upstream(std::string_view key) const;
  // Runs `f` on the table with its lock held; `f` must do no I/O.
  template <class F>
  auto with_sessions(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const SessionTable&>(sessions_));
  }

  const std::string& token() const noexcept { return token_; }
  std::uint16_t port() const noexcept { return port_; }
  // "ws://127.0.0.1:<port>/<token>/<key>"
  std::string url_for(std::string_view key) const;

 private:
  Relay(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  const std::uint16_t port_;
  const std::string token_;
  mutable std::mutex mu_;  // never held across I/O
  SessionTable sessions_;
};

}  // namespace core::relay
