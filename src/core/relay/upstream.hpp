#pragma once
// One plain HTTP request of a page carried to the session's media server:
// over TLS with the host's pin through the core's own client, or to a media
// server on a loopback address with a small HTTP/1.1 exchange of our own (one
// request, "Connection: close", the answer read to its end and parsed). Only
// the method and the target of the page's request go on.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/relay/answers.hpp"
#include "core/relay/http_head.hpp"
#include "core/relay/relay.hpp"
#include "core/relay/sockets.hpp"

namespace core::relay {

// The most an upstream answer may hold, and one read of it.
inline constexpr std::size_t kUpstreamLimit = 262'144;
inline constexpr std::size_t kUpstreamRead = 8'192;

inline constexpr std::string_view kHttpPurpose = "voice relay http";
inline constexpr std::string_view kRelayUserAgent = "vellum-relay";

struct UpstreamResponse {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;  // printable ASCII only
  std::string body;                          // empty for a HEAD
};

// Failures of the direct way, as the texts the page's 502 is logged with.
using UpstreamResult = std::expected<UpstreamResponse, std::string>;

// A pinned upstream never fails: a transport failure is an answer without body.
asio::awaitable<UpstreamResult> forward_http(const RelayUpstream& upstream, std::string_view method,
                                             std::string_view target, std::string_view route);

// The direct way alone. With a deadline, the exchange (connect, request and
// answer) runs under it for `limit`: when it passes the upstream socket is
// closed and the result is an error, with deadline->expired() true.
asio::awaitable<UpstreamResult> forward_direct(const Direct& up, std::string_view method, std::string_view target,
                                               SocketDeadline* deadline = nullptr,
                                               std::chrono::steady_clock::duration limit = {});

// Everything the stream yields until its end; more than `limit` bytes fails
// with "upstream response too large" (exactly `limit` is taken).
// With `wait_first` (a socket whose operations all run on its reactor's one
// thread, the request just written), the first read waits for the answer's
// arrival rather than trying a recv that finds nothing.
template <class Stream>
asio::awaitable<std::expected<std::string, std::string>> read_to_end_capped(Stream& stream, std::size_t limit,
                                                                           bool wait_first = false) {
  // Reads land in the answer's own free room: no chunk to allocate and copy from.
  std::string out;
  std::size_t held = 0;
  for (;;) {
    // What is left of the last read's room takes the next read (mostly the
    // end of the stream); only a nearly full buffer grows, and only what was
    // read moves with it.
    if (out.size() - held < kUpstreamRead / 8) {
      out.resize(held);
      grow_unfilled(out, held + kUpstreamRead);
    }
    const std::size_t room = std::min(kUpstreamRead, out.size() - held);
    const auto into = asio::buffer(out.data() + held, room);
    boost::system::error_code ec;
    std::size_t n = 0;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (std::exchange(wait_first, false)) {
        std::tie(ec, n) = co_await sock::async_read_after_wait(stream, into, asio::as_tuple(asio::deferred));
      } else {
        std::tie(ec, n) = co_await stream.async_read_some(into, asio::as_tuple(asio::deferred));
      }
    } else {
      std::tie(ec, n) = co_await stream.async_read_some(into, asio::as_tuple(asio::deferred));
    }
    held += n;
    if (held > limit) co_return std::unexpected(std::string("upstream response too large"));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      out.resize(held);
      co_return out;
    }
    if (ec) co_return std::unexpected(ec.message());
  }
}

// A whole answer: head, then the body by chunks, Content-Length or the rest.
std::expected<UpstreamResponse, std::string> parse_upstream_response(std::string_view data, bool is_head);

// The first header of that name (any case) as text, trimmed; later ones are
// not looked at.
std::optional<std::string> header_value(const RawHeaders& headers, std::string_view name);

// A content type is passed on only when every byte is printable ASCII.
std::optional<std::string> printable_or_none(std::optional<std::string> v);

// "1.2.3.4:80", "[::1]:80".
std::string address_text(const tcp::endpoint& e);

}  // namespace core::relay
