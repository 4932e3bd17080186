#pragma once
// One TCP connection to the best of several addresses: attempts staggered
// by 250 ms, families interleaved, the first success wins.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "net/errors.hpp"

namespace net::client {

using Endpoints = std::vector<ip::tcp::endpoint>;

inline constexpr std::chrono::milliseconds kConnectStagger{250};
inline constexpr std::chrono::seconds kConnectTimeout{5};

struct ConnectOptions {
  std::chrono::steady_clock::duration stagger = kConnectStagger;
  // Told of each attempt as it starts (tests watch the order with it).
  std::function<void(const ip::tcp::endpoint&)> on_attempt;
};

// Keeps the first address first, then alternates between its family and the
// other one; the longer group's rest follows in order.
Endpoints interleave_families(Endpoints addrs);

// The port rule of direct connections: the URL's port when it names one other
// than the scheme's default; else an address's own port when not 0; else 443.
Endpoints apply_port(Endpoints addrs, std::optional<std::uint16_t> explicit_port);

// No deadline of its own; cancelling it stops every attempt. The stream has
// TCP_NODELAY set. Fails with NetError::Connect and the last failure's text.
boost::asio::awaitable<std::expected<ip::tcp::socket, NetError>> connect_addrs(Endpoints addrs,
                                                                               ConnectOptions options = {});

// connect_addrs within a time limit (5 s by default); NetError::Timeout when
// it passes.
boost::asio::awaitable<std::expected<ip::tcp::socket, NetError>> connect_within(
    Endpoints addrs, std::chrono::steady_clock::duration limit = kConnectTimeout, ConnectOptions options = {});

}  // namespace net::client
