#pragma once
// Outbound websockets: a wss URL turned into an open client websocket over
// TLS over TCP, with the client's resolver, address policy and verifier.
#include "base/secret.hpp"
#include "net/client.hpp"
#include "net/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net::client {

struct WsMessage {
  bool text = true;
  std::string data;
};

struct WsCloseReason {
  std::uint16_t code = 0;
  std::string reason;
};

struct WsLimits {
  std::chrono::milliseconds whole{10'000};
  std::chrono::milliseconds connect{5'000};
  // Bytes queued behind the message being written; a peer that stops reading
  // ends the connection once this is exceeded.
  std::size_t write_backlog = 8 * 1024 * 1024;
};

inline constexpr std::size_t kWsBuffer = 131'072;

namespace detail {
struct WsState;
}

// An open websocket. Reads, writes and closes may come from different tasks;
// they are serialised on the connection's strand. Destroying it closes the
// connection.
class WsStream {
 public:
  WsStream(WsStream&&) noexcept = default;
  WsStream& operator=(WsStream&&) noexcept = default;
  ~WsStream();

  // The next whole message. A close by the peer is a NetError::WebSocket
  // "closed: <code> <reason>"; close_reason() then holds the peer's reason.
  boost::asio::awaitable<std::expected<WsMessage, NetError>> read();
  // Queues a message and waits until it is written.
  boost::asio::awaitable<std::expected<void, NetError>> send(std::string data, bool text = true);
  // The same for a message that holds a secret (a token): it is written from
  // `data` itself and its bytes are zeroed in place as soon as it is written,
  // or when it is dropped unwritten.
  boost::asio::awaitable<std::expected<void, NetError>> send_secret(std::shared_ptr<base::SecretBytes> data,
                                                                    bool text = true);
  boost::asio::awaitable<std::expected<void, NetError>> ping(std::string payload = {});
  // Sends a close frame and waits for the peer's.
  boost::asio::awaitable<std::expected<void, NetError>> close(std::uint16_t code, std::string reason = {});

  std::optional<WsCloseReason> close_reason() const;

  // Ends the connection now, without a closing handshake: what is pending
  // fails. For an owner that gives up on a peer another task still reads.
  void abort();

  explicit WsStream(std::shared_ptr<detail::WsState> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<detail::WsState> state_;
};

// Limits of 1 MiB or 8 MiB bound every message and every frame.
boost::asio::awaitable<std::expected<WsStream, NetError>> connect_wss(const NetClient& client, std::string_view url,
                                                                      std::string_view purpose, std::uint64_t limit,
                                                                      WsLimits limits = {});

// The Sec-WebSocket-Accept value the handshake expects for a Sec-WebSocket-Key;
// nothing for a key longer than a handshake key (24 characters).
std::optional<std::string> websocket_accept(std::string_view key);

// The HTTP status of a refused upgrade ("HTTP error: <code> <reason>").
std::optional<std::uint16_t> refused_upgrade_status(const NetError& e);

}  // namespace net::client
