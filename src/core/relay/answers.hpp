#pragma once
// The HTTP pieces every relay connection shares: reading a head within a
// limit, the form of every answer written to a page (one request per
// connection, "Connection: close" always), the CORS lines, the status a page
// sees for a failed upstream step, and the lingering close after a refusal.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/errors.hpp"

namespace core::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kRelayTarget = "vellum_core::relay";

// The head reader's first reservation and its scratch buffer.
inline constexpr std::size_t kHeadReserve = 4'096;
inline constexpr std::size_t kHeadScratch = 16'384;
// After a refusal the page may still be sending: read and drop at most this
// much, for at most this long, so the refusal is not lost to a reset.
inline constexpr std::chrono::milliseconds kLingerTime{500};
inline constexpr std::size_t kLingerBytes = 1'048'576;
inline constexpr std::size_t kLingerRead = 8'192;

// The relay's time limits; tests shorten them.
struct RelayTimes {
  // The whole request head, from the start of the connection.
  std::chrono::milliseconds head{10'000};
  // One upstream HTTP exchange.
  std::chrono::milliseconds http{10'000};
  // Dialling an upstream's websocket, its answer head included (a pinned
  // one: resolution, TLS and the handshake).
  std::chrono::milliseconds dial{10'000};
  // The rest of a direct upstream's refusal after its head.
  std::chrono::milliseconds refusal_rest{2'000};
  std::chrono::milliseconds linger = kLingerTime;
  // A close passed on at the end of a bridge, before the sockets go.
  std::chrono::milliseconds close_wait{2'000};
};

struct Head {
  std::string buffer;     // the head and whatever followed it
  std::size_t length = 0;  // just past the blank line
  std::string_view head() const { return std::string_view(buffer).substr(0, length); }
  std::string_view leftover() const { return std::string_view(buffer).substr(length); }
};
struct HeadTooLarge {};
struct HeadClosed {};  // the peer closed before the blank line
using HeadOutcome = std::variant<Head, HeadTooLarge, HeadClosed, boost::system::error_code>;

// Reads until the first blank line. A head whose blank line arrives in the
// read that crosses `limit` is still taken; the buffer never holds more than
// limit + 4 bytes. No deadline of its own: callers race it against theirs.
template <class Stream>
asio::awaitable<HeadOutcome> read_head(Stream& stream, std::size_t limit);

std::string_view reason_phrase(std::uint16_t status) noexcept;

// One whole answer: status line, content type when given, Content-Length,
// "Cache-Control: no-store", the two extra blocks (each ending in CRLF),
// "Connection: close", and the body unless `omit_body` (a HEAD keeps its
// Content-Length).
std::string build_answer(std::uint16_t status, const std::optional<std::string>& content_type, std::string_view body,
                         bool omit_body, std::string_view extra1 = {}, std::string_view extra2 = {});

// "Access-Control-Allow-Origin: <origin>\r\nVary: Origin\r\n", empty without an origin.
std::string cors_lines(const std::optional<std::string>& page_origin);

// What a page is shown for a failed upstream step.
std::uint16_t status_for_error(const net::NetError& e);

// The whole of `bytes` to the socket.
asio::awaitable<boost::system::error_code> write_all(tcp::socket& s, std::string_view bytes);
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Shuts the sending side down, then drops what the page still sends within
// the bounds above, then closes. Only the shutdown's error is returned.
asio::awaitable<boost::system::error_code> linger_close(tcp::socket& socket,
                                                        std::chrono::milliseconds linger = kLingerTime);

// A time limit over one socket's operations, cheaper than racing a timer
// against the work (no tasks spawned): when it passes, the watched socket is
// closed, so its pending and later operations fail, and expired() turns true.
// Callers check expired() whenever an operation fails or returns.
class SocketDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SocketDeadline(const asio::any_io_executor& ex) : timer_(ex), state_(std::make_shared<State>()) {
    state_->timer = &timer_;
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;
  ~SocketDeadline() {
    state_->socket = nullptr;
    state_->timer = nullptr;
    timer_.cancel();
  }

  // Watches `socket` from now for `limit`; an earlier watch ends.
  void arm(tcp::socket& socket, Clock::duration limit) {
    State& s = *state_;
    s.socket = &socket;
    s.expired = false;
    s.due = Clock::now() + limit;
    // One wait serves the watches that follow one another: a wait that ends
    // before the time of the watch then running waits again for the rest,
    // so a later time needs no cancel and no new wait here.
    if (!s.waiting || s.due < timer_.expiry()) wait(state_);
  }
  // Ends the watch; the socket is left as it is (the wait left running
  // finds nothing watched).
  void disarm() { state_->socket = nullptr; }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    tcp::socket* socket = nullptr;
    asio::steady_timer* timer = nullptr;  // none once the deadline is gone
    Clock::time_point due{};
    std::uint64_t wait = 0;  // the wait under way; a handler of an earlier one does nothing
    bool waiting = false;
    bool expired = false;
  };
  static void wait(const std::shared_ptr<State>& state) {
    State& s = *state;
    s.waiting = true;
    // Moving the expiry ends a wait under way (its handler is then an earlier one's).
    s.timer->expires_at(s.due);
    s.timer->async_wait([st = state, id = ++s.wait](const boost::system::error_code& ec) {
      if (st->wait != id) return;
      st->waiting = false;
      if (ec || !st->socket || !st->timer) return;
      if (Clock::now() < st->due) return wait(st);
      st->expired = true;
      boost::system::error_code ignored;
      st->socket->close(ignored);
    });
  }
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// `work`'s result, or none when `limit` passes first (the work is cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(w); };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The timer's wait gives its error rather than throwing it: the usual
  // ending cancels it, and an exception per request costs more than the request.
  auto raced = co_await (wrapped(std::move(work)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

// Makes `s` `n` bytes long without clearing what it gains: a read fills it,
// and only what a read put there is ever looked at.
inline void grow_unfilled(std::string& s, std::size_t n) {
  // (n itself: GCC 12's library may hand a growing string's new capacity as the size.)
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
}

template <class Stream>
asio::awaitable<HeadOutcome> read_head(Stream& stream, std::size_t limit) {
  static constexpr std::string_view kBlank = "\r\n\r\n";
  // Reads go straight into the head buffer's free room (a head mostly fits
  // the first reservation): no scratch buffer to allocate and copy out of.
  std::string buf;
  grow_unfilled(buf, kHeadReserve);
  std::size_t held = 0;
  std::size_t from = 0;
  for (;;) {
    if (const auto at = std::string_view(buf.data(), held).find(kBlank, from); at != std::string_view::npos) {
      buf.resize(held);
      co_return Head{std::move(buf), at + kBlank.size()};
    }
    // Never search bytes twice: only a blank line cut by the read boundary
    // reaches back into what was searched.
    from = held >= 3 ? held - 3 : 0;
    if (held >= limit) co_return HeadTooLarge{};
    const std::size_t want = std::min(kHeadScratch, limit - held + 4);
    if (buf.size() == held) grow_unfilled(buf, held + want);
    const std::size_t room = std::min(want, buf.size() - held);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.data() + held, room),
                                                   asio::as_tuple(asio::deferred));
    held += n;
    if (ec == asio::error::eof) {
      if (n) continue;
      co_return HeadClosed{};
    }
    if (ec) co_return ec;
    if (n == 0) co_return HeadClosed{};
  }
}

}  // namespace core::relay
