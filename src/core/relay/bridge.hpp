#pragma once
// A page's websocket carried to the media server. The upstream is opened
// first; only once it has accepted does the page get its 101. Then both
// websockets are ended here (server towards the page, client towards the
// upstream) until either side ends: to a direct upstream whole frames go
// on as they came, checked as a websocket's reader checks them; to a pinned
// one, whole messages. A refusal reaches the page as an ordinary answer
// whose status says why.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/relay/answers.hpp"
#include "core/relay/http_head.hpp"
#include "core/relay/relay.hpp"
#include "core/relay/upstream.hpp"
#include "net/client.hpp"
#include "net/ws.hpp"
#include "net/ws_upgraded.hpp"

namespace core::relay {

// A pinned media server may send nothing larger.
inline constexpr std::size_t kPinnedMessageLimit = 1'048'576;
// The page and a direct upstream: room for any signalling message, and a
// bound on what one of the 32 connections can make the relay hold.
inline constexpr std::size_t kLocalMessageLimit = 16 * 1024 * 1024;
inline constexpr net::ws::Limits kLocalLimits{kLocalMessageLimit, kLocalMessageLimit};
// A direct upstream's answer head.
inline constexpr std::size_t kUpstreamHeadLimit = 131'072;

inline constexpr std::string_view kSignalPurpose = "voice relay signal";

using PlainWs = net::ws::WebSocket<tcp::socket>;

// What the page handed over with its upgrade.
struct BridgeRequest {
  std::string leftover;  // bytes after the page's head
  std::string target;
  std::string route;
  std::string key;   // the page's Sec-WebSocket-Key
  std::string cors;  // the lines every refusal carries
};

struct Upgraded {
  PlainWs ws;
};
struct Refused {
  UpstreamResponse response;
};
struct Failed {
  std::string error;
};
using DirectDialOutcome = std::variant<Upgraded, Refused, Failed>;

struct PipeCounts {
  std::uint64_t to_upstream = 0;
  std::uint64_t to_page = 0;
};

// The Sec-WebSocket-Accept value for a key, as RFC 6455 computes it.
std::string accept_value(std::string_view key);

// The page's 101: no subprotocol, no extension.
std::string switching_answer(std::string_view key);

// The first Sec-WebSocket-Accept header of an answer.
const RawHeader* find_accept_header(const RawHeaders& headers);

asio::awaitable<DirectDialOutcome> dial_direct_websocket(const tcp::endpoint& address, std::string_view target,
                                                         const RelayTimes& times);

// Both directions until one ends; then both websockets are closed.
asio::awaitable<void> pipe_websockets(PlainWs& page, PlainWs& upstream, PipeCounts& counts, const RelayTimes& times);
asio::awaitable<void> pipe_websockets(PlainWs& page, net::client::WsStream& upstream, PipeCounts& counts,
                                      const RelayTimes& times);

// They own the page connection from here on and close it when they return;
// the result is the error of writing to the page, if any.
asio::awaitable<boost::system::error_code> bridge_pinned(tcp::socket page, const Pinned& upstream, BridgeRequest req,
                                                         const RelayTimes& times);
asio::awaitable<boost::system::error_code> bridge_direct(tcp::socket page, const Direct& upstream, BridgeRequest req,
                                                         const RelayTimes& times);

}  // namespace core::relay
