#pragma once
// The relay's listener and what one page connection does: read and parse the
// head, classify it, answer refusals and preflights, carry plain requests to
// the session's upstream and hand upgrades to the bridge. One request per
// connection; at most 32 connections at a time.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/relay/answers.hpp"
#include "core/relay/relay.hpp"

namespace core::relay {

// The largest request head a page may send.
inline constexpr std::size_t kRequestHeadLimit = 131'072;
// Live connections; more are closed at once, so a flood never slows accepting.
inline constexpr std::size_t kMaxConnections = 32;
// A failed accept (out of descriptors, say) is not retried at once.
inline constexpr std::chrono::milliseconds kAcceptPause{50};

// Only the loopback interface may talk to the relay.
bool loopback_peer(const asio::ip::address& a);

// Runs for the life of the process; returns only when the listener cannot be
// used, with that error.
asio::awaitable<boost::system::error_code> accept_loop(tcp::acceptor listener, std::shared_ptr<Relay> relay,
                                                       std::optional<std::string> page_origin, RelayTimes times = {});

// One connection from its first byte to its close.
asio::awaitable<boost::system::error_code> serve(tcp::socket socket, std::shared_ptr<Relay> relay,
                                                 std::shared_ptr<const std::optional<std::string>> page_origin,
                                                 const RelayTimes& times);

}  // namespace core::relay
