/*
 * Carries a checked URL to an encrypted connection: its host and port become a Target, the Target
 * a connected TCP socket, and the socket a TLS stream that then runs its handshake. Failures come
 * back as NetError values, so a caller can stop at the first failed step. Deadlines are absolute
 * time points, so one value can span lookup, connect and handshake. The resolver and the TLS
 * settings are read from the shared ClientState.
 */
#include "net/transport.hpp"

#include "net/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>

namespace net::client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

Clock::time_point deadline_after(std::chrono::milliseconds d) {
  const auto now = Clock::now();
  // Compares d with the room left before the clock's end, because now + d could overflow;
  // milliseconds::max() therefore gives time_point::max().
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + d;
}

// One serialised host serves the Host header, SNI and the resolver.
Target target_of(const proto::url::Url& u) {
  Target t;
  const auto& h = *u.host_record();
  if (h.kind == proto::url::HostKind::ipv6) {
    ip::address_v6::bytes_type bytes;
    // Each 16-bit group is stored high byte first, as address_v6 expects: 0x2001 becomes 0x20,
    // 0x01.
    for (std::size_t i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<unsigned char>(h.ipv6[i] >> 8);
      bytes[2 * i + 1] = static_cast<unsigned char>(h.ipv6[i] & 0xFF);
    }
    t.literal = ip::address_v6(bytes);
  } else if (h.kind == proto::url::HostKind::ipv4) {
    t.literal = ip::address_v4(h.ipv4);
  }
  t.host = std::string(h.bare());
  t.port = u.port_number();
  t.default_port = proto::url::default_port(u.scheme()).value_or(443);
  t.dest = h.text;
  t.host_value = u.host();
  t.request_target = u.request_target();
  return t;
}

asio::awaitable<std::expected<ip::tcp::socket, NetError>> connect_tcp(const ClientState& st, const Target& t,
                                                                     std::chrono::milliseconds connect_limit,
                                                                     Clock::time_point deadline) {
  Endpoints addrs;
  if (t.literal) {
    addrs.emplace_back(*t.literal, 0);
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    auto lookup = st.resolver->lookup(t.host);
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The lookup races the timer, and the first to finish cancels the other; index 1 means the
    // deadline won. as_tuple hands the timer's error over as a value, so cancelling it throws
    // nothing.
    auto got = co_await (std::move(lookup) || std::move(wait));
    if (got.index() == 1) co_return std::unexpected(NetError::timeout());
    auto& found = std::get<0>(got);
    if (!found) co_return std::unexpected(NetError::resolve(std::move(found.error())));
    addrs = std::move(*found);
  }
  addrs = apply_port(std::move(addrs), t.port);
  const auto now = Clock::now();
  // A literal host has not met the deadline yet, so it is checked here for both paths.
  if (now >= deadline) co_return std::unexpected(NetError::timeout());
  const auto left = deadline - now;
  // With a 10 s connect limit and 3 s left, the connect gets 3 s.
  const Clock::duration limit = std::min<Clock::duration>(connect_limit, left);
  co_return co_await connect_within(std::move(addrs), limit);
}

template <class Stream>
std::expected<std::unique_ptr<Stream>, NetError> make_tls_stream(const ClientState& st, ip::tcp::socket sock,
                                                                 const Target& t, const asio::any_io_executor& strand) {
  boost::system::error_code ec;
  const auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return std::unexpected(NetError::http(ec.message()));
  // Releasing detaches the open descriptor without closing it, so a socket on the strand can adopt
  // it. The protocol is read before this, while the old socket still owns the descriptor.
  const auto fd = sock.release(ec);
  if (ec) return std::unexpected(NetError::http(ec.message()));
  ip::tcp::socket moved(strand, protocol, fd);
  auto s = std::make_unique<Stream>(DeadlineStream(std::move(moved)), st.tls->context());
  if (auto r = st.tls->prepare(s->native_handle(), t.host); !r) return std::unexpected(std::move(r.error()));
  return s;
}

template <class Stream>
asio::awaitable<std::expected<void, NetError>> handshake_within(Stream& s, Clock::time_point deadline) {
  beast::get_lowest_layer(s).expires_at(deadline);
  boost::system::error_code ec;
  co_await s.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  // Lifts the handshake's deadline, which would otherwise cut off later reads and writes on the
  // stream.
  beast::get_lowest_layer(s).expires_never();
  if (ec == beast::error::timeout) co_return std::unexpected(NetError::timeout());
  if (ec) co_return std::unexpected(map_io_error(TlsConfig::handshake_failure(s.native_handle(), ec)));
  co_return std::expected<void, NetError>{};
}

// The template bodies are visible only here, so each stream type needs its instantiation; another
// type would fail to link.
template std::expected<std::unique_ptr<TlsStream>, NetError> make_tls_stream<TlsStream>(
    const ClientState&, ip::tcp::socket, const Target&, const asio::any_io_executor&);
template std::expected<std::unique_ptr<WsTlsStream>, NetError> make_tls_stream<WsTlsStream>(
    const ClientState&, ip::tcp::socket, const Target&, const asio::any_io_executor&);
template asio::awaitable<std::expected<void, NetError>> handshake_within<TlsStream>(TlsStream&, Clock::time_point);
template asio::awaitable<std::expected<void, NetError>> handshake_within<WsTlsStream>(WsTlsStream&, Clock::time_point);

NetError io_error(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return NetError::timeout();
  return map_io_error(Failure::io(ec));
}

}  // namespace net::client::detail
