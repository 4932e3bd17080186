#pragma once
// What the pooled client, the direct exchange and the websockets share: the
// connection target of a checked URL, the TCP connect under its deadline and
// the TLS handshake with the client's verifier.
#include "net/client.hpp"
#include "net/connect.hpp"
#include "net/deadline_stream.hpp"
#include "net/tls_socket.hpp"
#include "net/errors.hpp"
#include "net/verifier.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace net::client::detail {

using Clock = std::chrono::steady_clock;
// The pooled client and the upload drive OpenSSL over the socket itself;
// the websocket client keeps beast's stream, which its websocket layer needs.
using TlsStream = TlsSocket;
using WsTlsStream = boost::beast::ssl_stream<DeadlineStream>;

struct Pool;

struct ClientState {
  std::shared_ptr<resolver::Resolver> resolver;
  std::shared_ptr<TlsConfig> tls;
  std::shared_ptr<Pool> pool;
  ClientLimits limits;
  // Default headers of every pooled request.
  std::optional<std::string> user_agent;
  std::optional<std::string> client_header;
};

// Where a checked URL connects to.
struct Target {
  std::string host;                      // serialised; an IPv6 literal without brackets
  std::optional<ip::address> literal;    // an IP-literal host
  std::optional<std::uint16_t> port;     // the URL's port (the scheme's default never stands here)
  std::string host_value;                // the Host header: host, ":" and port when the URL has one
  std::string request_target;            // path and query as the URL serialises them
  std::string dest;                      // the serialised host, for the log
  std::uint16_t default_port = 443;      // the scheme's
  std::uint16_t effective_port() const { return port.value_or(default_port); }
};

Target target_of(const proto::url::Url& u);

Clock::time_point deadline_after(std::chrono::milliseconds d);

// Resolves (a literal needs no lookup), applies the port rule and connects
// within min(connect limit, deadline); NetError::Timeout when it passes.
boost::asio::awaitable<std::expected<ip::tcp::socket, NetError>> connect_tcp(const ClientState& st, const Target& t,
                                                                             std::chrono::milliseconds connect_limit,
                                                                             Clock::time_point deadline);

// A TLS stream over the socket, bound to the caller's strand, with the
// server name and the verifier set up for the host. (For TlsStream and
// WsTlsStream.)
template <class Stream>
std::expected<std::unique_ptr<Stream>, NetError> make_tls_stream(const ClientState& st, ip::tcp::socket sock,
                                                                 const Target& t,
                                                                 const boost::asio::any_io_executor& strand);

// The client handshake under the deadline; refusals become NetError::Tls.
template <class Stream>
boost::asio::awaitable<std::expected<void, NetError>> handshake_within(Stream& s, Clock::time_point deadline);

// The NetError of a failed socket operation after the handshake.
NetError io_error(const boost::system::error_code& ec);

// A result that co_spawn can default-construct.
template <class T>
using Slot = std::optional<std::expected<T, NetError>>;

// Awaits `work` spawned on `strand`, carrying the caller's cancellation
// across. Asio's own forwarding posts the emit with a pointer into a handler
// that dies with the spawned task, so a cancel racing the task's end touched
// freed memory; this signal lives as long as any emit posted for it, and the
// emit runs on the strand, where Asio hands it on at once. `on_cancel`, when
// given, runs on the strand just before the emit.
template <class R>
boost::asio::awaitable<R> spawn_on(boost::asio::any_io_executor strand, boost::asio::awaitable<R> work,
                                   std::function<void()> on_cancel = {}) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto parent = state.slot();
  if (parent.is_connected()) {
    auto forward = [signal, strand, on_cancel = std::move(on_cancel)](asio::cancellation_type type) {
      asio::post(strand, [signal, type, on_cancel] {
        if (on_cancel) on_cancel();
        signal->emit(type);
      });
    };
    parent.assign(std::move(forward));
  }
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  auto spawned = asio::co_spawn(strand, std::move(work), token);
  R r = co_await std::move(spawned);
  if (parent.is_connected()) parent.clear();
  co_return r;
}

// Runs the work on the strand: a stream's operations, its timers and the
// code that starts them must never run at once on the multi-threaded runtime.
template <class T>
boost::asio::awaitable<std::expected<T, NetError>> on_strand(const boost::asio::any_io_executor& strand,
                                                            boost::asio::awaitable<Slot<T>> work,
                                                            std::function<void()> on_cancel = {}) {
  auto spawned = spawn_on(strand, std::move(work), std::move(on_cancel));
  auto r = co_await std::move(spawned);
  if (!r) co_return std::unexpected(NetError::http("operation abandoned"));
  co_return std::move(*r);
}

}  // namespace net::client::detail
