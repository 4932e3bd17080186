/*
 * Opens one TCP connection out of a list of addresses by racing staggered attempts. connect_within
 * sets a timer against connect_addrs, which orders the addresses and runs race on a strand. There
 * each attempt's handler queues its result in a shared Race and cancels the wake timer; the
 * coroutine, woken by that or by the stagger running out, returns the winner or starts the next
 * attempt. Addresses are used with the ports they carry, so apply_port has to run beforehand where
 * a port may be 0.
 */
#include "net/connect.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include <fmt/format.h>

namespace net::client {

namespace asio = boost::asio;
using tcp = ip::tcp;

Endpoints interleave_families(Endpoints addrs) {
  if (addrs.empty()) return addrs;
  bool first_v6 = addrs.front().address().is_v6();
  Endpoints same, other, out;
  for (auto& a : addrs) (a.address().is_v6() == first_v6 ? same : other).push_back(a);
  out.reserve(addrs.size());
  // With v6 a, b and v4 c, the turns give a, c, then b.
  for (std::size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

Endpoints apply_port(Endpoints addrs, std::optional<std::uint16_t> explicit_port) {
  for (auto& a : addrs) {
    if (explicit_port)
      a.port(*explicit_port);
    else if (a.port() == 0)
      a.port(443);
  }
  return addrs;
}

namespace {

// Shared with the completion handlers of the attempts, which may outlive the
// race when it is cancelled.
struct Race {
  struct Done {
    std::size_t index;
    error_code ec;
  };
  explicit Race(const asio::any_io_executor& strand) : wake(strand) {}
  asio::steady_timer wake;
  std::deque<Done> done;
  std::vector<std::unique_ptr<tcp::socket>> sockets;

  // A winner's slot is null by then, so this closes only the losers, whose pending connects then
  // complete with an error.
  void abort_all() {
    for (auto& s : sockets) {
      error_code ignored;
      if (s) s->close(ignored);
    }
  }
};

// Asio opens sockets without close-on-exec; the program starts other
// programs (the updater, a restart, the browser), which must not inherit
// its connections. A socket that cannot be opened here is left for
// async_connect to open and report.
std::unique_ptr<tcp::socket> open_cloexec(const asio::any_io_executor& io, const tcp& protocol) {
  auto sock = std::make_unique<tcp::socket>(io);
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return sock;
  error_code ec;
  sock->assign(protocol, fd, ec);
  // A failed assign leaves the descriptor with the caller.
  if (ec) ::close(fd);
  return sock;
}

// co_spawn wants a default-constructible result, hence the optional.
using Outcome = std::optional<std::expected<tcp::socket, NetError>>;

asio::awaitable<Outcome> race(Endpoints order, asio::any_io_executor io, ConnectOptions options) {
  auto strand = co_await asio::this_coro::executor;
  auto state = std::make_shared<Race>(strand);
  struct AbortOnExit {
    Race& r;
    ~AbortOnExit() { r.abort_all(); }
  } abort_on_exit{*state};

  std::size_t next = 0, running = 0;
  std::string last;
  auto next_start = std::chrono::steady_clock::now();

  auto start = [&] {
    // Sockets are pushed in step with next, so i is the attempt's place in both order and sockets.
    std::size_t i = next++;
    state->sockets.push_back(open_cloexec(io, order[i].protocol()));
    if (options.on_attempt) options.on_attempt(order[i]);
    // The sockets use io, not the strand; without bind_executor this handler could change done
    // while the loop reads it.
    state->sockets[i]->async_connect(order[i], asio::bind_executor(strand, [state, i](error_code ec) {
                                       state->done.push_back({i, ec});
                                       state->wake.cancel();
                                     }));
    ++running;
    next_start = std::chrono::steady_clock::now() + options.stagger;
  };

  start();
  for (;;) {
    while (!state->done.empty()) {
      auto d = state->done.front();
      state->done.pop_front();
      --running;
      if (!d.ec) {
        auto stream = std::move(*state->sockets[d.index]);
        state->sockets[d.index].reset();
        error_code ignored;
        stream.set_option(tcp::no_delay(true), ignored);
        co_return stream;
      }
      last = fmt::format("{}: {}", endpoint_text(order[d.index]), d.ec.message());
      // A failure starts the next attempt early only when no other is pending; otherwise the
      // stagger still decides.
      if (running == 0) {
        if (next == order.size()) co_return std::unexpected(NetError::connect(last));
        start();
      }
    }
    // Once every address has been started, only a completion or a cancellation can end the wait.
    if (next < order.size())
      state->wake.expires_at(next_start);
    else
      state->wake.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A finished attempt and a cancelled race both end the wait with an error, so the cancellation
    // state tells them apart.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(NetError::connect("cancelled"));
    // No error means the stagger ran out. A result queued meanwhile is handled first, as it may be
    // the winner.
    if (!ec && next < order.size() && state->done.empty()) start();
  }
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, NetError>> connect_addrs(Endpoints addrs, ConnectOptions options) {
  // race starts order[0] without a check, so an empty list must stop here.
  if (addrs.empty()) co_return std::unexpected(NetError::connect("no address"));
  auto order = interleave_families(std::move(addrs));
  auto io = co_await asio::this_coro::executor;
  // The attempts and the loop share one strand, whatever runs the caller.
  auto outcome = co_await asio::co_spawn(asio::make_strand(io), race(std::move(order), io, std::move(options)),
                                         asio::use_awaitable);
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<tcp::socket, NetError>> connect_within(Endpoints addrs,
                                                                     std::chrono::steady_clock::duration limit,
                                                                     ConnectOptions options) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // as_tuple turns the timer's cancellation into a value instead of an exception when the connect
  // finishes first. A failed connect is a value too, so it ends the wait at once.
  auto r = co_await (connect_addrs(std::move(addrs), std::move(options)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(NetError::timeout());
}

}  // namespace net::client
