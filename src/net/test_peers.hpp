#pragma once
// Real peers on loopback for the network client's tests: a self-signed
// certificate made with the openssl command, nginx started with a generated
// configuration, a scripted in-process TLS server for byte-exact cases, and a
// Node websocket server.
#include "base/runtime.hpp"
#include "net/client.hpp"
#include "net/config.hpp"
#include "net/pins.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace net {
// Readable failures in test output.
inline void PrintTo(const NetError& e, std::ostream* os) { *os << to_string(e); }
}  // namespace net

namespace net::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

inline fs::path temp_dir(const std::string& tag) {
  auto dir = fs::temp_directory_path() / ("brindle-" + tag + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void run_checked(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// A self-signed P-256 certificate for `name`, and its pin.
struct Cert {
  fs::path cert, key;
  std::string pin;
  std::vector<std::uint8_t> der;
};

inline Cert make_cert(const fs::path& dir, const std::string& name, const std::string& tag = "peer") {
  Cert c{dir / (tag + ".crt"), dir / (tag + ".key"), {}, {}};
  run_checked("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
              " -addext subjectAltName=DNS:" + name + " -keyout " + c.key.string() + " -out " + c.cert.string() +
              " 2>/dev/null");
  const auto pem = read_file(c.cert);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) throw std::runtime_error("certificate unreadable");
  unsigned char* out = nullptr;
  const int len = i2d_X509(x, &out);
  c.der.assign(out, out + len);
  OPENSSL_free(out);
  X509_free(x);
  auto pin = spki_pin(c.der);
  if (!pin) throw std::runtime_error(pin.error());
  c.pin = *pin;
  return c;
}

inline std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// A peer that starts returns at once; the bound is for a busy machine, where
// starting node or nginx alone has taken over 5 s.
inline bool wait_for_port(std::uint16_t port, std::chrono::milliseconds max = std::chrono::milliseconds(30000)) {
  const auto until = std::chrono::steady_clock::now() + max;
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A child process, killed and reaped when destroyed.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a test that crashed
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// A client configuration that sends `host` to 127.0.0.1:port and pins the cert.
inline NetConfig config_for(const std::string& host, std::uint16_t port, const std::string& pin) {
  auto pins = PinTable::create();
  pins.insert(host, pin);
  auto cfg = NetConfig::make(true);
  cfg.test_map.emplace();
  (*cfg.test_map)[host] = tcp::endpoint(asio::ip::address_v4::loopback(), port);
  cfg.pins = pins;
  return cfg;
}

// Runs an awaitable to its end on the runtime.
template <class T>
T run(base::Runtime& rt, asio::awaitable<T> a) {
  return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
}

// nginx on a free loopback port with the given server block body.
class Nginx {
 public:
  // More than one worker needs nginx's master process, which ends them on SIGTERM.
  Nginx(const fs::path& dir, const Cert& cert, const std::string& locations, int workers = 1) : port_(free_port()) {
    const auto conf = dir / "nginx.conf";
    fs::create_directories(dir / "tmp");
    std::ofstream(conf) << "daemon off;\nmaster_process " << (workers > 1 ? "on" : "off")
                        << ";\nworker_processes " << workers << ";\npid " << (dir / "nginx.pid").string()
                        << ";\nerror_log " << (dir / "error.log").string()
                        << " warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                        << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
                        << "  keepalive_requests 10000;\n"
                        << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n    ssl_certificate "
                        << cert.cert.string() << ";\n    ssl_certificate_key " << cert.key.string() << ";\n"
                        << locations << "\n  }\n}\n";
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.string(), "-c", conf.string(), "-e",
                                 (dir / "error.log").string()});
    if (!wait_for_port(port_)) throw std::runtime_error("nginx did not start: " + read_file(dir / "error.log"));
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<Child> child_;
};

// One accepted TLS connection of the scripted server, used synchronously.
class PeerConn {
 public:
  PeerConn(asio::io_context& io, asio::ssl::context& ctx, tcp::socket s) : io_(io), stream_(std::move(s), ctx) {
    stream_.handshake(asio::ssl::stream_base::server);
  }

  // Reads until the end of the request head; returns the head, keeps the rest.
  std::string read_head() {
    for (;;) {
      if (auto at = pending_.find("\r\n\r\n"); at != std::string::npos) {
        auto head = pending_.substr(0, at + 4);
        pending_.erase(0, at + 4);
        return head;
      }
      if (!read_more()) return {};
    }
  }
  // Reads exactly n more bytes (fewer at the end of the stream).
  std::string read_n(std::size_t n) {
    while (pending_.size() < n && read_more()) {
    }
    auto out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
  }
  void write(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // Ends the connection with a close notification.
  void close() {
    boost::system::error_code ec;
    stream_.shutdown(ec);
    stream_.lowest_layer().close(ec);
  }
  // Ends the TCP connection without a close notification.
  void drop() {
    boost::system::error_code ec;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
  }

 private:
  bool read_more() {
    char buf[16384];
    boost::system::error_code ec;
    const auto n = stream_.read_some(asio::buffer(buf), ec);
    pending_.append(buf, n);
    return !ec && n > 0;
  }
  asio::io_context& io_;
  asio::ssl::stream<tcp::socket> stream_;
  std::string pending_;
};

// Accepts connections on a thread and hands each to the script, one after another.
class ScriptedServer {
 public:
  using Script = std::function<void(PeerConn&)>;

  ScriptedServer(const Cert& cert, Script script)
      : ctx_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        script_(std::move(script)) {
    ctx_.use_certificate_chain_file(cert.cert.string());
    ctx_.use_private_key_file(cert.key.string(), asio::ssl::context::pem);
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        ++accepted_;
        try {
          PeerConn c(io_, ctx_, std::move(s));
          script_(c);
        } catch (const std::exception&) {
          // A client that went away mid-handshake.
        }
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }
  // For settings made before the first client connects.
  asio::ssl::context& context() { return ctx_; }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace net::testing
