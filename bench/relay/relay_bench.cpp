// The loopback relay beside nginx on the same echo upstream:
//   - websocket round trips of 1 KiB and 64 KiB binary messages over 1 and
//     32 connections (each keeps one message in flight), reached directly,
//     through the relay (a direct upstream) and through nginx as a websocket
//     reverse proxy: messages per second, p50 and p99 round trip;
//   - validate requests (one request per connection, as the relay serves
//     them) through the relay and through nginx proxy_pass: requests per second.
// The relay runs on one runtime thread and nginx with one worker (with "pin",
// both on the idlest core, where they never run at once; the upstream and
// the clients on the next idlest): one thread each does the work, as the
// relay hands nothing to other threads and the nginx master only waits.
// nginx passes a websocket's frames on as bytes; the relay passes them on
// whole as they came too, once it has checked each as its websocket would.
// Each cell runs REPS times,
// relay and nginx in turn (the one first alternating), and reports medians: the rate ratio and the added
// latency per pair of runs, and the CPU time each spent per message (its own
// thread's time on a CPU, which others' load moves less than the rates).
//   relay_bench [ROUNDS_SCALE] [all | ws | validate | <size>x<conns>] [REPS] [pin]
// (pairs.sh runs two builds of it in turn, for a before and after.)
#include "base/log.hpp"
#include "base/runtime.hpp"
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

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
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

// The CPUs this process may use.
std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Pins the calling thread (or process, before exec) to `cpus`; none leaves it be.
void pin(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

// Time a thread or process has spent on a CPU, in seconds (the scheduler's
// own count, exact where the tick-sampled user and system times are not).
double cpu_seconds(const std::string& proc_dir) {
  std::ifstream in(proc_dir + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

// A thread's or process's time in user space and in the kernel, in seconds
// (the tick-sampled counts: over runs of a second or more, the split).
std::pair<double, double> user_and_system(const std::string& proc_dir) {
  std::ifstream in(proc_dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the name, which ends with the last ')': state is the 3rd field, utime the 14th.
  std::istringstream f(stat.substr(stat.rfind(')') + 2));
  std::string v;
  double user = 0, sys = 0;
  for (int i = 3; f >> v; ++i) {
    if (i == 14) user = std::stod(v);
    if (i == 15) {
      sys = std::stod(v);
      break;
    }
  }
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {user / hz, sys / hz};
}

// The usable CPUs, idlest first over a short look at /proc/stat: on a shared
// machine, the pinned threads go where others' work is least.
std::vector<int> idlest_cpus(std::vector<int> cpus) {
  auto idle_of = [] {
    std::map<int, std::pair<double, double>> idle;  // cpu -> {idle, total}
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
      std::istringstream f(line.substr(3));
      int cpu = 0;
      f >> cpu;
      double v = 0, total = 0, idle_time = 0;
      for (int i = 0; f >> v; ++i) {
        total += v;
        if (i == 3 || i == 4) idle_time += v;  // idle, iowait
      }
      idle[cpu] = {idle_time, total};
    }
    return idle;
  };
  const auto a = idle_of();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto b = idle_of();
  auto share = [&](int c) {
    const auto ia = a.find(c), ib = b.find(c);
    if (ia == a.end() || ib == b.end()) return 0.0;
    const double total = ib->second.second - ia->second.second;
    return total > 0 ? (ib->second.first - ia->second.first) / total : 0.0;
  };
  std::stable_sort(cpus.begin(), cpus.end(), [&](int x, int y) { return share(x) > share(y); });
  return cpus;
}

struct Runner {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  // Named threads, so a profile tells the relay from its peers.
  Runner(int n, const char* name, std::vector<int> cpus) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this, name, cpus] {
        pthread_setname_np(pthread_self(), name);
        pin(cpus);
        ctx.run();
      });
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
  Nginx(std::uint16_t upstream, const std::vector<int>& cpus) {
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
      pin(cpus);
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
  // The worker: the master's one child.
  std::string worker_dir() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t worker = 0;
    in >> worker;
    return worker ? "/proc/" + std::to_string(worker) : std::string();
  }
  double worker_cpu() const {
    const auto dir = worker_dir();
    return dir.empty() ? 0 : cpu_seconds(dir);
  }
  std::pair<double, double> worker_split() const {
    const auto dir = worker_dir();
    return dir.empty() ? std::pair<double, double>{} : user_and_system(dir);
  }
  ~Nginx() {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::filesystem::remove_all(dir);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  // "ws", "validate" or one cell ("1024x32") runs alone, for a profile.
  const std::string only = argc > 2 && std::string(argv[2]) != "all" ? argv[2] : "";
  const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  // Pinning steadies the figures on a quiet machine; on a busy shared one a
  // pinned thread waits behind others' work, so it is asked for: "pin".
  const bool pinned = argc > 4 && std::string(argv[4]) == "pin";
  // nginx runs with its access log off; the relay's records are left out alike.
  base::log::set_level(base::log::Level::warn);

  // One core for the relay and nginx, two for the clients, two for the
  // upstream; with three or four, one each.
  const auto cpus = pinned ? idlest_cpus(usable_cpus()) : std::vector<int>{};
  std::vector<int> proxy_cpu, client_cpus, upstream_cpus;
  if (pinned && cpus.size() >= 5) {
    proxy_cpu = {cpus[0]};
    client_cpus = {cpus[1], cpus[2]};
    upstream_cpus = {cpus[3], cpus[4]};
  } else if (pinned && cpus.size() >= 3) {
    proxy_cpu = {cpus[0]};
    client_cpus = {cpus[1]};
    upstream_cpus = {cpus[2]};
  }
  Runner upstream_rt(2, "upstream", upstream_cpus), clients(2, "clients", client_cpus);
  // The relay on a runtime thread of its own, as the program runs it.
  base::Runtime relay_rt(1);
  const auto relay_ex = relay_rt.executor();
  const pid_t relay_tid = asio::co_spawn(relay_ex, [proxy_cpu]() -> asio::awaitable<pid_t> {
    pthread_setname_np(pthread_self(), "relay");
    pin(proxy_cpu);
    co_return static_cast<pid_t>(::gettid());
  }, asio::use_future).get();
  const std::string relay_stat = "/proc/self/task/" + std::to_string(relay_tid);
  tcp::acceptor up(upstream_rt.ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const tcp::endpoint up_at = up.local_endpoint();
  asio::co_spawn(upstream_rt.ctx, upstream_loop(up), asio::detached);

  auto bound = core::relay::Relay::bind(relay_ex);
  if (!bound) {
    std::fprintf(stderr, "relay: %s\n", bound.error().c_str());
    return 1;
  }
  auto relay = bound->relay;
  const tcp::endpoint relay_at{asio::ip::make_address("127.0.0.1"), relay->port()};
  asio::co_spawn(relay_ex, core::relay::accept_loop(std::move(bound->listener), relay, kOrigin), asio::detached);
  const auto session = relay->register_session(*core::relay::RelayUpstream::direct(up_at, net::NetConfig::make(true)));
  const std::string base = "/" + relay->token() + "/" + session.key;
  Nginx nginx(up_at.port(), proxy_cpu);
  const tcp::endpoint nginx_at{asio::ip::make_address("127.0.0.1"), nginx.port};

  std::printf("%d runs of each, medians; %s\n", reps,
              proxy_cpu.empty() ? "not pinned" : "relay and nginx pinned to one core");
  std::printf("websocket echo: messages/s, p50 and p99 round trip (µs), CPU per message (µs)\n");
  std::printf("%-6s %5s | %8s %7s | %8s %7s %7s %6s | %8s %7s %7s %6s | %6s %6s %6s\n", "size", "conns", "direct",
              "p50", "relay", "p50", "p99", "cpu", "nginx", "p50", "p99", "cpu", "rate", "added", "cpu");
  for (const std::size_t size : {std::size_t{1024}, std::size_t{65536}}) {
    if (only == "validate") break;
    for (const int conns : {1, 32}) {
      if (!only.empty() && only != "ws" && only != std::to_string(size) + "x" + std::to_string(conns)) continue;
      const int rounds = (size == 1024 ? (conns == 1 ? 4000 : 400) : (conns == 1 ? 1000 : 100)) * scale;
      const double messages = static_cast<double>(rounds) * conns;
      std::vector<double> d_rate, d_p50, r_rate, r_p50, r_p99, n_rate, n_p50, n_p99, rates, addeds;
      double r_cpu = 0, n_cpu = 0;
      double r_user = 0, r_sys = 0, n_user = 0, n_sys = 0;
      for (int k = 0; k < reps; ++k) {
        const auto d = ws_run(clients, up_at, "/rtc/v1", size, conns, rounds);
        WsFigures r, n;
        const auto through_relay = [&] {
          const double r0 = cpu_seconds(relay_stat);
          const auto rs0 = user_and_system(relay_stat);
          r = ws_run(clients, relay_at, base + "/rtc/v1", size, conns, rounds);
          r_cpu += cpu_seconds(relay_stat) - r0;
          const auto rs1 = user_and_system(relay_stat);
          r_user += rs1.first - rs0.first, r_sys += rs1.second - rs0.second;
        };
        const auto through_nginx = [&] {
          const double n0 = nginx.worker_cpu();
          const auto ns0 = nginx.worker_split();
          n = ws_run(clients, nginx_at, "/rtc/v1", size, conns, rounds);
          n_cpu += nginx.worker_cpu() - n0;
          const auto ns1 = nginx.worker_split();
          n_user += ns1.first - ns0.first, n_sys += ns1.second - ns0.second;
        };
        // In turn first and second: the proxies' core idles while the
        // direct run goes, and whichever comes first finds it so.
        if (k % 2 == 0) {
          through_relay();
          through_nginx();
        } else {
          through_nginx();
          through_relay();
        }
        d_rate.push_back(d.msgs_per_s), d_p50.push_back(d.p50_us);
        r_rate.push_back(r.msgs_per_s), r_p50.push_back(r.p50_us), r_p99.push_back(r.p99_us);
        n_rate.push_back(n.msgs_per_s), n_p50.push_back(n.p50_us), n_p99.push_back(n.p99_us);
        // rate: relay's messages/s over nginx's; added: relay's added median over nginx's.
        rates.push_back(r.msgs_per_s / n.msgs_per_s);
        addeds.push_back((r.p50_us - d.p50_us) / std::max(1e-9, n.p50_us - d.p50_us));
      }
      const double r_cpu_us = r_cpu / (messages * reps) * 1e6, n_cpu_us = n_cpu / (messages * reps) * 1e6;
      std::printf("%-6zu %5d | %8.0f %7.1f | %8.0f %7.1f %7.1f %6.1f | %8.0f %7.1f %7.1f %6.1f | %6.2f %6.2f %6.2f\n",
                  size, conns, median(d_rate), median(d_p50), median(r_rate), median(r_p50), median(r_p99), r_cpu_us,
                  median(n_rate), median(n_p50), median(n_p99), n_cpu_us, median(rates), median(addeds),
                  r_cpu_us / std::max(1e-9, n_cpu_us));
      const double per = 1e6 / (messages * reps);
      std::printf("  user/system per message (µs, ticks): relay %.1f/%.1f  nginx %.1f/%.1f\n", r_user * per,
                  r_sys * per, n_user * per, n_sys * per);
      std::fflush(stdout);
    }
  }
  if (!only.empty() && only != "validate") return 0;
  std::printf("\nvalidate requests (one per connection, 16 clients): requests/s, CPU per request (µs)\n");
  const int per = 500 * scale;
  std::vector<double> rr, nr, ratios;
  double r_cpu = 0, n_cpu = 0;
  for (int k = 0; k < reps; ++k) {
    const double r0 = cpu_seconds(relay_stat);
    rr.push_back(http_run(clients, relay_at, base + "/rtc/validate?access_token=t", 16, per));
    r_cpu += cpu_seconds(relay_stat) - r0;
    const double n0 = nginx.worker_cpu();
    nr.push_back(http_run(clients, nginx_at, "/rtc/validate?access_token=t", 16, per));
    n_cpu += nginx.worker_cpu() - n0;
    ratios.push_back(rr.back() / nr.back());
  }
  const double requests = 16.0 * per * reps;
  std::printf("relay %.0f (cpu %.1f)   nginx %.0f (cpu %.1f)   ratio %.2f (runs %.2f to %.2f)   cpu ratio %.2f\n",
              median(rr), r_cpu / requests * 1e6, median(nr), n_cpu / requests * 1e6, median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              r_cpu / std::max(1e-9, n_cpu));
  return 0;
}
