// The loopback relay beside nginx on the same echo upstream:
//   - websocket round trips of 1 KiB and 64 KiB binary messages over 1 and
//     32 connections (each keeps one message in flight), reached directly,
//     through the relay (a direct upstream) and through nginx as a websocket
//     reverse proxy: messages per second, p50 and p99 round trip;
//   - validate requests (one request per connection, as the relay serves
//     them) through the relay and through nginx proxy_pass: requests per second.
// The relay runs on one thread and nginx with one worker, so both have one
// core; the upstream and the clients have threads of their own.
//   relay_bench [ROUNDS_SCALE]
#include "base/log.hpp"
#include "core/relay/relay.hpp"
#include "core/relay/serve.hpp"
#include "net/config.hpp"
#include "net/ws.hpp"
#include "net/ws_upgraded.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = net::ws::WebSocket<tcp::socket>;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
const std::string kOrigin = "https://app.brindle.invalid";

struct Runner {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  explicit Runner(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Runner() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

std::string header(const std::string& head, const std::string& name) {
  const auto at = head.find(name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 2;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The upstream: a websocket upgrade is echoed, any other request answered "success".
asio::awaitable<void> upstream_conn(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  std::string buf;
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kUse);
  if (ec) co_return;
  const std::string head = buf.substr(0, n);
  if (head.find("Upgrade: websocket") == std::string::npos && head.find("upgrade: websocket") == std::string::npos) {
    static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nsuccess";
    co_await asio::async_write(s, asio::buffer(ok), kUse);
    co_return;
  }
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + *net::client::websocket_accept(header(head, "Sec-WebSocket-Key")) +
                             "\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(answer), kUse);
  auto ws = Ws::open(std::move(s), net::ws::Role::Server, std::string_view(buf).substr(n));
  for (;;) {
    auto m = co_await ws.read();
    if (!m || m->kind == net::ws::MessageKind::Close) co_return;
    auto sent = co_await ws.send(m->data, m->kind);
    if (!sent) co_return;
  }
}

asio::awaitable<void> upstream_loop(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::make_strand(a.get_executor()), kUse);
    if (ec) co_return;
    auto ex = s.get_executor();
    asio::co_spawn(ex, upstream_conn(std::move(s)), asio::detached);
  }
}

asio::awaitable<Ws> dial(tcp::endpoint ep, std::string path) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(ep, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kOrigin +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  std::string buf;
  const auto n = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
  if (buf.compare(0, 12, "HTTP/1.1 101") != 0) throw std::runtime_error("no upgrade: " + buf.substr(0, 40));
  co_return Ws::open(std::move(s), net::ws::Role::Client, std::string_view(buf).substr(n));
}

struct WsFigures {
  double msgs_per_s = 0;
  double p50_us = 0, p99_us = 0;
};

asio::awaitable<std::vector<double>> one_client(tcp::endpoint ep, std::string path, std::size_t size, int rounds) {
  auto ws = co_await dial(ep, path);
  const std::string msg(size, 'm');
  std::vector<double> rtts;
  rtts.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    auto sent = co_await ws.send(msg, net::ws::MessageKind::Binary);
    if (!sent) throw std::runtime_error("send");
    auto m = co_await ws.read();
    if (!m || m->data.size() != size) throw std::runtime_error("echo");
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_await ws.close();
  co_return rtts;
}

WsFigures ws_run(Runner& clients, tcp::endpoint ep, const std::string& path, std::size_t size, int conns, int rounds) {
  // A warm-up connection first, then the measured ones together.
  asio::co_spawn(clients.ctx, one_client(ep, path, size, 20), asio::use_future).get();
  std::vector<std::future<std::vector<double>>> fs;
  const auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i) {
    fs.push_back(asio::co_spawn(asio::make_strand(clients.ctx), one_client(ep, path, size, rounds), asio::use_future));
  }
  std::vector<double> all;
  for (auto& f : fs) {
    auto v = f.get();
    all.insert(all.end(), v.begin(), v.end());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(all.begin(), all.end());
  WsFigures w;
  w.msgs_per_s = static_cast<double>(all.size()) / secs;
  w.p50_us = all[all.size() / 2];
  w.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return w;
}

asio::awaitable<int> http_client(tcp::endpoint ep, std::string path, int count) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kOrigin + "\r\nConnection: close\r\n\r\n";
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect(ep, kUse);
    if (cec) continue;
    s.set_option(tcp::no_delay(true));
    co_await asio::async_write(s, asio::buffer(req), kUse);
    std::string out;
    co_await asio::async_read(s, asio::dynamic_buffer(out), kUse);
    if (out.compare(0, 12, "HTTP/1.1 200") == 0 && out.ends_with("success")) ++ok;
  }
  co_return ok;
}

double http_run(Runner& clients, tcp::endpoint ep, const std::string& path, int conns, int per_conn) {
  asio::co_spawn(clients.ctx, http_client(ep, path, 50), asio::use_future).get();
  std::vector<std::future<int>> fs;
  const auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i) {
    fs.push_back(asio::co_spawn(asio::make_strand(clients.ctx), http_client(ep, path, per_conn), asio::use_future));
  }
  int ok = 0;
  for (auto& f : fs) ok += f.get();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (ok != conns * per_conn) std::fprintf(stderr, "  %d of %d requests failed\n", conns * per_conn - ok, conns * per_conn);
  return ok / secs;
}

// nginx with one worker in front of the upstream.
struct Nginx {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::filesystem::path dir;
  Nginx(std::uint16_t upstream) {
    dir = std::filesystem::temp_directory_path() / ("brindle-relay-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "logs");
    {
      asio::io_context io;
      tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
      port = a.local_endpoint().port();
    }
    std::ofstream(dir / "nginx.conf") << "worker_processes 1;\ndaemon off;\nerror_log " << (dir / "logs/error.log").string()
        << ";\npid " << (dir / "nginx.pid").string() << ";\nevents { worker_connections 1024; }\nhttp {\n"
        << "  access_log off;\n  client_body_temp_path " << dir.string() << ";\n  proxy_temp_path " << dir.string() << ";\n"
        << "  upstream media { server 127.0.0.1:" << upstream << "; }\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    tcp_nodelay on;\n"
        << "    location /rtc/v1 { proxy_pass http://media; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
           " proxy_set_header Connection \"upgrade\"; proxy_read_timeout 3600s; proxy_buffering off; }\n"
        << "    location /rtc/validate { proxy_pass http://media; }\n  }\n}\n";
    pid = ::fork();
    if (pid == 0) {
      ::execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("nginx did not start");
  }
  ~Nginx() {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  // nginx runs with its access log off; the relay's records are left out alike.
  base::log::set_level(base::log::Level::warn);
  Runner upstream_rt(2), relay_rt(1), clients(2);
  tcp::acceptor up(upstream_rt.ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const tcp::endpoint up_at = up.local_endpoint();
  asio::co_spawn(upstream_rt.ctx, upstream_loop(up), asio::detached);

  auto bound = core::relay::Relay::bind(relay_rt.ctx.get_executor());
  if (!bound) {
    std::fprintf(stderr, "relay: %s\n", bound.error().c_str());
    return 1;
  }
  auto relay = bound->relay;
  const tcp::endpoint relay_at{asio::ip::make_address("127.0.0.1"), relay->port()};
  asio::co_spawn(relay_rt.ctx, core::relay::accept_loop(std::move(bound->listener), relay, kOrigin), asio::detached);
  const auto session = relay->register_session(*core::relay::RelayUpstream::direct(up_at, net::NetConfig::make(true)));
  const std::string base = "/" + relay->token() + "/" + session.key;
  Nginx nginx(up_at.port());
  const tcp::endpoint nginx_at{asio::ip::make_address("127.0.0.1"), nginx.port};

  std::printf("websocket echo: messages/s, p50 and p99 round trip (µs)\n");
  std::printf("%-10s %5s | %10s %8s %8s | %10s %8s %8s | %10s %8s %8s | %6s %6s\n", "size", "conns", "direct", "p50",
              "p99", "relay", "p50", "p99", "nginx", "p50", "p99", "rate", "added");
  for (const std::size_t size : {std::size_t{1024}, std::size_t{65536}}) {
    for (const int conns : {1, 32}) {
      const int rounds = (size == 1024 ? (conns == 1 ? 4000 : 400) : (conns == 1 ? 1000 : 100)) * scale;
      const auto d = ws_run(clients, up_at, "/rtc/v1", size, conns, rounds);
      const auto r = ws_run(clients, relay_at, base + "/rtc/v1", size, conns, rounds);
      const auto n = ws_run(clients, nginx_at, "/rtc/v1", size, conns, rounds);
      // rate: relay's messages/s over nginx's; added: relay's added median over nginx's.
      const double added = (r.p50_us - d.p50_us) / std::max(1e-9, n.p50_us - d.p50_us);
      std::printf("%-10zu %5d | %10.0f %8.1f %8.1f | %10.0f %8.1f %8.1f | %10.0f %8.1f %8.1f | %6.2f %6.2f\n", size, conns,
                  d.msgs_per_s, d.p50_us, d.p99_us, r.msgs_per_s, r.p50_us, r.p99_us, n.msgs_per_s, n.p50_us, n.p99_us,
                  r.msgs_per_s / n.msgs_per_s, added);
    }
  }
  std::printf("\nvalidate requests (one per connection, 16 clients): requests/s\n");
  const int per = 500 * scale;
  const double rr = http_run(clients, relay_at, base + "/rtc/validate?access_token=t", 16, per);
  const double nr = http_run(clients, nginx_at, "/rtc/validate?access_token=t", 16, per);
  std::printf("relay %.0f   nginx %.0f   ratio %.2f\n", rr, nr, rr / nr);
  return 0;
}
