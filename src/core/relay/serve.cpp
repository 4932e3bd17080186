#include "core/relay/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/relay/bridge.hpp"
#include "core/relay/request.hpp"
#include "core/relay/sockets.hpp"
#include "core/relay/upstream.hpp"

namespace core::relay {

namespace {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

// A refusal reaches the page even while it is still sending.
asio::awaitable<error_code> refuse_and_linger(tcp::socket& s, std::string_view answer, const RelayTimes& times) {
  const auto written = co_await write_all(s, answer);
  if (written) co_return written;
  co_return co_await linger_close(s, times.linger);
}

asio::awaitable<error_code> answer_and_shut(tcp::socket& s, std::string_view answer) {
  // Written here rather than through write_all: a coroutine frame fewer a request.
  const auto [written, n] = co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::deferred));
  if (written) co_return written;
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  co_return ec;
}

// Taken without waiting; given back when the connection's task ends.
class Permits {
 public:
  explicit Permits(std::size_t n) : free_(n) {}
  bool try_take() {
    auto n = free_.load();
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  void give_back() { free_.fetch_add(1); }

 private:
  std::atomic<std::size_t> free_;
};

struct Permit {
  std::shared_ptr<Permits> pool;
  Permit(std::shared_ptr<Permits> p) : pool(std::move(p)) {}
  Permit(Permit&& o) noexcept : pool(std::move(o.pool)) {}
  Permit(const Permit&) = delete;
  ~Permit() {
    if (pool) pool->give_back();
  }
};

// The page side, shared by every connection: the page origin and the CORS
// lines made from it once, not for every request, and the time limits.
struct PageSide {
  std::optional<std::string> origin;
  std::string cors;
  RelayTimes times;
};

constexpr std::string_view kPreflightLines = "Access-Control-Allow-Methods: GET, HEAD\r\nAccess-Control-Max-Age: 600\r\n";

asio::awaitable<error_code> serve_page(tcp::socket socket, std::shared_ptr<Relay> relay, const PageSide& page,
                                       const RelayTimes& times) {
  using base::log::Level;
  // One timer for the connection: the head's deadline, then the upstream exchange's.
  SocketDeadline deadline(socket.get_executor());
  deadline.arm(socket, times.head);
  auto outcome = co_await read_head(socket, kRequestHeadLimit);
  deadline.disarm();
  if (deadline.expired()) co_return make_error_code(boost::system::errc::timed_out);
  if (auto* ec = std::get_if<error_code>(&outcome)) co_return *ec;
  if (std::holds_alternative<HeadClosed>(outcome)) co_return error_code{};
  if (std::holds_alternative<HeadTooLarge>(outcome)) {
    base::log::info(kRelayTarget, "relay refused an oversized request head", {{"status", 431}});
    co_return co_await refuse_and_linger(socket, build_answer(431, std::nullopt, {}, false), times);
  }
  Head& head = std::get<Head>(outcome);
  const auto req = parse_head(head.head());
  if (!req) co_return co_await refuse_and_linger(socket, build_answer(400, std::nullopt, {}, false), times);

  auto decision = relay->with_sessions(
      [&](const SessionTable& sessions) { return classify(*req, relay->token(), sessions, page.origin); });
  const std::string_view cors = page.cors;

  if (auto* r = std::get_if<Refuse>(&decision)) {
    if (base::log::enabled(Level::info))
      base::log::info(kRelayTarget, "relay refused a request", {{"status", r->status}, {"method", req->method}});
    co_return co_await refuse_and_linger(
        socket, build_answer(r->status, std::nullopt, {}, false, r->cors ? cors : std::string_view()), times);
  }
  if (std::holds_alternative<Preflight>(decision)) {
    co_return co_await answer_and_shut(socket, build_answer(204, std::nullopt, {}, false, cors, kPreflightLines));
  }
  if (auto* h = std::get_if<HttpForward>(&decision)) {
    UpstreamResponse answer{504, std::nullopt, {}};
    std::optional<UpstreamResult> got;
    if (const auto* direct = h->upstream.as_direct()) {
      // Timed by closing the upstream socket: no racing tasks for each request.
      auto result = co_await forward_direct(*direct, h->method, h->target, &deadline, times.http);
      if (result || !deadline.expired()) got = std::move(result);
    } else {
      got = co_await within(forward_http(h->upstream, h->method, h->target, h->route), times.http);
    }
    if (got) {
      if (*got) {
        answer = std::move(**got);
      } else {
        base::log::info(kRelayTarget, "relay upstream HTTP failed", {{"route", h->route}, {"error", got->error()}});
        answer = UpstreamResponse{502, std::nullopt, {}};
      }
    }
    if (base::log::enabled(Level::info))
      base::log::info(kRelayTarget, "relay.observe kind=http",
                      {{"route", h->route}, {"method", h->method}, {"status", answer.status}});
    co_return co_await answer_and_shut(
        socket, build_answer(answer.status, answer.content_type, answer.body, h->method == "HEAD", cors));
  }
  auto& w = std::get<WebSocketForward>(decision);
  if (base::log::enabled(Level::info))
    base::log::info(kRelayTarget, "relay.observe kind=ws_open",
                    {{"route", w.route},
                     {"target_bytes", w.target.size()},
                     {"join_request_bytes", join_request_bytes(w.target)},
                     {"pinned", w.upstream.is_pinned()}});
  BridgeRequest br{std::string(head.leftover()), std::move(w.target), std::move(w.route), std::move(w.key),
                   std::string(cors)};
  if (const auto* p = w.upstream.as_pinned()) co_return co_await bridge_pinned(std::move(socket), *p, std::move(br), times);
  co_return co_await bridge_direct(std::move(socket), *w.upstream.as_direct(), std::move(br), times);
}

// What a connection's task holds until it ends: the page side it reads and
// its permit. It logs the error the task ended with, as a handler rather
// than as a coroutine around the task (a frame fewer a connection).
struct ConnectionDone {
  std::shared_ptr<const PageSide> page;
  Permit permit;
  void operator()(const std::exception_ptr&, error_code ec) const {
    if (ec && base::log::enabled(base::log::Level::debug))
      base::log::debug(kRelayTarget, "relay connection ended with an error", {{"error", ec.message()}});
  }
};

}  // namespace

bool loopback_peer(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<error_code> serve(tcp::socket socket, std::shared_ptr<Relay> relay,
                                  std::shared_ptr<const std::optional<std::string>> page_origin,
                                  const RelayTimes& times) {
  const PageSide page{*page_origin, cors_lines(*page_origin), times};
  co_return co_await serve_page(std::move(socket), std::move(relay), page, page.times);
}

asio::awaitable<error_code> accept_loop(tcp::acceptor listener, std::shared_ptr<Relay> relay,
                                        std::optional<std::string> page_origin, RelayTimes times) {
  const std::string cors = cors_lines(page_origin);
  auto page = std::make_shared<const PageSide>(PageSide{std::move(page_origin), cors, times});
  auto permits = std::make_shared<Permits>(kMaxConnections);
  const auto ex = co_await asio::this_coro::executor;
  // A connection's websockets need one executor: a thread of the runtime is
  // one already; a context run by several threads gives each connection a strand.
  const bool one = base::one_thread(ex);
  // Taken straight from accept4 below, which needs a listener that never blocks.
  if (error_code nb; listener.non_blocking(true, nb), nb) co_return nb;
  for (;;) {
    sock::Accepted got;
    auto [ec, n] = co_await sock::async_accept(listener, got, asio::as_tuple(asio::deferred));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
    if (ec) {
      base::log::warn(kRelayTarget, "relay accept failed", {{"error", ec.message()}});
      co_await sleep_for(kAcceptPause);
      continue;
    }
    // Refused connections go before the runtime ever watches them.
    if (!loopback_peer(got.peer.address())) {
      ::close(got.fd);
      continue;
    }
    if (!permits->try_take()) {
      base::log::warn(kRelayTarget, "relay connection cap reached");
      ::close(got.fd);
      continue;
    }
    Permit permit(permits);
    const asio::any_io_executor conn_ex = one ? ex : asio::any_io_executor(asio::make_strand(ex));
    tcp::socket socket(conn_ex);
    if (const auto aec = sock::adopt(socket, got.peer.protocol(), got.fd)) {
      base::log::warn(kRelayTarget, "relay accept failed", {{"error", aec.message()}});
      co_await sleep_for(kAcceptPause);
      continue;
    }
    // The task reads the page side the handler keeps alive until it has ended.
    auto task = serve_page(std::move(socket), relay, *page, page->times);
    asio::co_spawn(conn_ex, std::move(task), ConnectionDone{page, std::move(permit)});
  }
}

}  // namespace core::relay
