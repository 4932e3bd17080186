// Echo round trips over loopback TCP, ours (server and client role, the
// handshake written by hand as the relay does) beside Beast's websocket (its
// own handshake), for 1 KiB and 64 KiB binary messages over one connection
// and over 32, every socket without Nagle's delay (Beast writes a frame's
// header apart from its payload, which Nagle would hold for the peer's ACK). Each side has a server thread and a client thread; every
// connection keeps one message in flight.
#include "../bench_main.hpp"
#include "net/ws.hpp"
#include "net/ws_upgraded.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ours = net::ws::WebSocket<tcp::socket>;
using BeastWs = beast::websocket::stream<tcp::socket>;

// Errors come back as the first element of a tuple instead of being thrown. The dial() coroutines
// use plain use_awaitable where a failure should throw and so reach the Rig constructor.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Round trips per connection in one benchmark iteration.
constexpr int kRounds = 200;

// async_read_until may read past the blank line, and n counts only up to its end. With a head of
// 129 bytes and 140 received, the last 11 are returned as the second value; they already belong to
// the WebSocket stream and would be lost if not passed on to open().
asio::awaitable<std::pair<tcp::socket, std::string>> read_head(tcp::socket s) {
  std::string buf;
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kUse);
  if (ec) throw boost::system::system_error(ec);
  co_return std::pair{std::move(s), buf.substr(n)};
}

// One of the two policies Rig is built on: each supplies Conn, serve(), dial() and round() with
// matching meaning, so the same driver measures both libraries.
struct OursSide {
  using Conn = Ours;
  static asio::awaitable<void> serve(tcp::socket s) {
    auto [sock, rest] = co_await read_head(std::move(s));
    // The accept value is computed from kKey and not from the request, which works because dial()
    // sends that same key.
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        *net::client::websocket_accept(kKey) + "\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(answer), kUse);
    auto ws = Ours::open(std::move(sock), net::ws::Role::Server, rest);
    for (;;) {
      auto m = co_await ws.read();
      if (!m || m->kind == net::ws::MessageKind::Close) co_return;
      if (!co_await ws.send(m->data, m->kind)) co_return;
    }
  }
  static asio::awaitable<Ours> dial(tcp::endpoint ep) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(ep, asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: " + std::string(kKey) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    auto [sock, rest] = co_await read_head(std::move(s));
    co_return Ours::open(std::move(sock), net::ws::Role::Client, rest);
  }
  // A round passes on the length of the echo alone; the contents are not compared, so no checking
  // cost enters the round trip time.
  static asio::awaitable<bool> round(Ours& ws, const std::string& msg) {
    if (!co_await ws.send(msg, net::ws::MessageKind::Binary)) co_return false;
    auto m = co_await ws.read();
    co_return m && m->data.size() == msg.size();
  }
};

struct BeastSide {
  // The buffer stays with the connection so that its memory is reused from round to round.
  struct Conn {
    std::unique_ptr<BeastWs> ws;
    beast::flat_buffer buf;
  };
  static asio::awaitable<void> serve(tcp::socket s) {
    BeastWs ws(std::move(s));
    // Keeps each message in one frame; by default Beast would split a 64 KiB message into several.
    ws.auto_fragment(false);
    if (auto [ec] = co_await ws.async_accept(kUse); ec) co_return;
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, kUse);
      if (ec) co_return;
      // The reply's type has to be set after the read that reveals it and before the write that
      // uses it.
      ws.binary(ws.got_binary());
      auto [wec, w] = co_await ws.async_write(buf.data(), kUse);
      if (wec) co_return;
      // Only now may the bytes go, since the write was sending them from buf. async_read appends,
      // so without this a 1,024-byte echo would be followed by one of 2,048.
      buf.consume(n);
    }
  }
  static asio::awaitable<Conn> dial(tcp::endpoint ep) {
    // GCC 12 miscompiles a co_await inside a braced initialiser.
    auto ex = co_await asio::this_coro::executor;
    Conn c{std::make_unique<BeastWs>(ex), {}};
    co_await c.ws->next_layer().async_connect(ep, asio::use_awaitable);
    c.ws->next_layer().set_option(tcp::no_delay(true));
    c.ws->auto_fragment(false);
    co_await c.ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
    // Beast sends text by default, which would add UTF-8 checking and differ from the Binary
    // messages of OursSide.
    c.ws->binary(true);
    co_return c;
  }
  static asio::awaitable<bool> round(Conn& c, const std::string& msg) {
    auto [ec, w] = co_await c.ws->async_write(asio::buffer(msg), kUse);
    if (ec) co_return false;
    auto [rec, n] = co_await c.ws->async_read(c.buf, kUse);
    c.buf.consume(n);
    co_return !rec && n == msg.size();
  }
};

// A server thread and a client thread with `conns` open connections.
template <class Side>
class Rig {
 public:
  // Port 0 lets the system pick a free port, read back below for the clients. The accept loop is
  // spawned before the thread starts, because run() returns at once when a context has no work.
  explicit Rig(int conns) : acceptor_(server_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(server_io_, accept_loop(), asio::detached);
    server_ = std::thread([this] { server_io_.run(); });
    const auto ep = acceptor_.local_endpoint();
    auto f = asio::co_spawn(client_io_, [this, ep, conns]() -> asio::awaitable<void> {
      for (int i = 0; i < conns; ++i) conns_.push_back(co_await Side::dial(ep));
    }, asio::use_future);
    // A context that has run out of work stays stopped, and run() would return immediately until
    // restart() is called. The same holds for every later call of run().
    client_io_.restart();
    client_io_.run();
    // Rethrows whatever dial() threw, so a failed connection does not pass unnoticed.
    f.get();
  }
  ~Rig() {
    // The client sockets close first, while the server is still running. stop() is needed because
    // the pending accept would keep run() going for good, and the thread must be joined before the
    // members it uses are destroyed.
    conns_.clear();
    server_io_.stop();
    server_.join();
  }

  // kRounds round trips on every connection at once; the round trip times
  // go to `rtt_us`.
  bool run(const std::string& msg, std::vector<double>& rtt_us) {
    int left = static_cast<int>(conns_.size());
    bool ok = true;
    for (auto& c : conns_) {
      // The coroutines all run on the calling thread inside client_io_.run(), so left, ok and
      // rtt_us need no lock. The captured references hold because run() does not return normally
      // until they have finished.
      asio::co_spawn(client_io_, [&, cp = &c]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds && ok; ++i) {
          const auto t0 = Clock::now();
          // The await stands on the left so that ok is read after resumption. If another
          // connection set it to false meanwhile, true && false keeps the failure; with the
          // operands swapped, an earlier true could overwrite it.
          ok = co_await Side::round(*cp, msg) && ok;
          rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        --left;
      }, asio::detached);
    }
    client_io_.restart();
    client_io_.run();
    return ok && left == 0;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kUse);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      // Detached, so the loop can accept the next client at once; all the echo coroutines share
      // the one server thread.
      asio::co_spawn(server_io_, Side::serve(std::move(s)), asio::detached);
    }
  }

  // The contexts come first because members are destroyed in reverse order: the sockets in conns_
  // and the acceptor must go before the contexts they refer to.
  asio::io_context server_io_{1}, client_io_{1};
  tcp::acceptor acceptor_;
  std::thread server_;
  std::vector<typename Side::Conn> conns_;
};

// Picks the element at the rounded-down rank: for 200 samples, 0.99 * 199 = 197.01 gives index
// 197. nth_element reorders v but keeps its values, so it can be called again for another p.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * (v.size() - 1));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

// Connecting happens before the timed loop. An iteration is kRounds trips on each connection, so
// 32 connections make 6,400 messages, an echo and its request counting as one.
template <class Side>
void echo(benchmark::State& state, std::size_t size, int conns) {
  Rig<Side> rig(conns);
  const std::string msg(size, 'm');
  std::vector<double> rtt;
  rtt.reserve(1 << 16);
  std::int64_t messages = 0;
  for (auto _ : state) {
    if (!rig.run(msg, rtt)) {
      state.SkipWithError("echo failed");
      return;
    }
    messages += std::int64_t(conns) * kRounds;
  }
  state.counters["msg/s"] = benchmark::Counter(double(messages), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = percentile(rtt, 0.50);
  state.counters["p99_us"] = percentile(rtt, 0.99);
}

struct Shape {
  const char* name;
  std::size_t size;
  int conns;
};
constexpr Shape kShapes[] = {{"1KiB/1", 1024, 1}, {"1KiB/32", 1024, 32}, {"64KiB/1", 65536, 1}, {"64KiB/32", 65536, 32}};

// Ours against Beast per shape: messages per second (target at least 1.0x)
// and the median round trip (target at most 1.2x).
class EchoReporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& s : kShapes) {
      const std::string o = std::string("ours/") + s.name, b = std::string("beast/") + s.name;
      const auto *orate = counter(o, "msg/s"), *brate = counter(b, "msg/s");
      const auto *op50 = counter(o, "p50_us"), *bp50 = counter(b, "p50_us");
      const auto *op99 = counter(o, "p99_us"), *bp99 = counter(b, "p99_us");
      // One missing figure, for instance when a filter ran only one side, drops the whole line for
      // that shape.
      if (!orate || !brate || !op50 || !bp50 || !op99 || !bp99) continue;
      // The rate is better when higher, the median when lower: 60,000 against 50,000 msg/s gives
      // 1.20 and is met, while 45 against 30 us gives 1.50 and is missed. The p99 is printed
      // without a verdict.
      const double rate = orate->value / brate->value, p50 = op50->value / bp50->value;
      std::printf("%-9s msg/s %9.0f vs %9.0f ratio %.2f %s | p50 %7.1f vs %7.1f us ratio %.2f %s | p99 %7.1f vs %7.1f us\n",
                  s.name, orate->value, brate->value, rate, rate >= 1.0 ? "met" : "MISSED", op50->value, bp50->value,
                  p50, p50 <= 1.2 ? "met" : "MISSED", op99->value, bp99->value);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& s : kShapes) {
    // Real time is used because the server works on another thread, whose share the CPU time of
    // the calling thread would leave out. It is also the divisor of the msg/s rate.
    benchmark::RegisterBenchmark((std::string("ours/") + s.name).c_str(),
                                 [s](benchmark::State& st) { echo<OursSide>(st, s.size, s.conns); })
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
    benchmark::RegisterBenchmark((std::string("beast/") + s.name).c_str(),
                                 [s](benchmark::State& st) { echo<BeastSide>(st, s.size, s.conns); })
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  }
  return bench::run_benchmarks<EchoReporter>(argc, argv);
}
