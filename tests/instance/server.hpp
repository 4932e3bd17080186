#pragma once
// The test instance's HTTP side: requests and answers as plain values, a
// router with handlers per path prefix, a websocket session that other
// threads can push to, the traffic record (counts, request log, fault
// rules) and the TLS server that ties them together. The account API and
// the account stream sit on top of it; the guild host side adds its own
// handlers to the same router.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/verb.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace instance {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  http::verb method = http::verb::unknown;
  std::string method_text;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  std::vector<Header> headers;  // in the order they came
  std::string body;

  // The first header of that name (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;

  static Response json(unsigned status, std::string body) { return {status, "application/json", std::move(body)}; }
  static Response empty(unsigned status) { return {status, {}, {}}; }
};

// The error body of the account and guild APIs.
struct ApiError {
  std::string error;
  std::optional<std::string> detail;
  std::optional<std::string> device_name;
  std::optional<std::int64_t> created_at;
  std::optional<std::uint32_t> retry_after_s;

  std::string encode() const;
};
Response error_response(unsigned status, const ApiError& e);
Response error_response(unsigned status, std::string_view code, std::optional<std::string> detail = std::nullopt);

// The SHA-256 of the bytes in lower-case hexadecimal, as hosts name content.
std::string sha256_hex(std::string_view bytes);

// Where a forwarded request goes: a plain HTTP server on loopback, with
// the path and query it gets there.
struct Upstream {
  tcp::endpoint at;
  std::string target;
};

class WsSession;
using HttpHandler = std::function<Response(const Request&)>;
// Runs for the life of the websocket; the upgrade request comes with it.
using WsHandler = std::function<asio::awaitable<void>(std::shared_ptr<WsSession>, Request)>;

class Router {
 public:
  // The longest matching prefix wins; a prefix ending in "/" also matches
  // the path without it.
  void http(std::string prefix, HttpHandler handler);
  // `precheck` may refuse the upgrade with an answer before it is accepted.
  using WsPrecheck = std::function<std::optional<Response>(const Request&)>;
  void websocket(std::string path, WsHandler handler, WsPrecheck precheck = {});
  // Requests under the prefix (websocket upgrades included) go on to the
  // upstream the forwarder names, as they came; none: handled here.
  using Forwarder = std::function<std::optional<Upstream>(const Request&)>;
  void forward(std::string prefix, Forwarder forwarder);
  const Forwarder* find_forward(std::string_view path) const;
  // Bodies under the prefix may be this long (others: the server's limit).
  void body_limit(std::string prefix, std::size_t limit);
  std::size_t body_limit_for(std::string_view path, std::size_t fallback) const;
  std::size_t largest_body_limit(std::size_t fallback) const;

  const HttpHandler* find_http(std::string_view path) const;
  struct WsRoute {
    WsHandler handler;
    WsPrecheck precheck;
  };
  const WsRoute* find_websocket(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, HttpHandler>> http_;
  std::map<std::string, WsRoute, std::less<>> ws_;
  std::vector<std::pair<std::string, Forwarder>> forward_;
  std::vector<std::pair<std::string, std::size_t>> body_limits_;
};

// One accepted websocket. Reading belongs to its handler (on the instance's
// thread); sending, closing, dropping and stalling may come from any thread.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  struct Impl;
  explicit WsSession(std::unique_ptr<Impl> impl);
  ~WsSession();

  // The next text message; nothing once the peer closed or the connection broke.
  asio::awaitable<std::optional<std::string>> read();
  void send(std::string text);
  // A close frame with this code once the queued messages are out.
  void close(std::uint16_t code, std::string reason = {});
  // Ends the TCP connection without a close frame.
  void drop();
  // Stops writing anything, the queued messages included; reads go on.
  void stall();

  bool stalled() const noexcept { return stalled_; }
  bool closed() const noexcept { return closed_; }
  // The code of the peer's close frame, once one came.
  std::optional<std::uint16_t> peer_close_code() const;

  // Server side: starts the writer, and ends it once the handler is done.
  void start_writer();
  void finish();

 private:
  asio::awaitable<void> writer();
  void wake();
  void enqueue(bool close, std::string text, std::uint16_t code);

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> closed_{false};
};

// A fault rule: what the instance does instead of (or before) answering a
// request that matches. Rules are looked at in the order they were added;
// the first match applies.
struct Fault {
  std::string method;  // empty: any method
  std::string path;    // exact path
  std::chrono::milliseconds delay{0};  // wait before answering
  bool stall = false;  // never answer; the connection stays open
  bool drop = false;   // close the connection without answering
  std::optional<unsigned> status;     // answer this status instead of the handler's answer
  std::optional<std::string> body;    // with this body (none: an empty body)
  std::string content_type = "application/json";
  std::optional<int> times;  // how many matching requests it applies to; none: all
  // While the body is read: at most this many bytes a second.
  std::optional<std::uint64_t> body_rate;
  // Once at least this many body bytes came: never read on nor answer
  // (stall), or end the connection (drop). The request is logged as far as it came.
  std::optional<std::uint64_t> stall_after_body;
  std::optional<std::uint64_t> drop_after_body;
  // Once read, wait until Traffic::release_held() before going on.
  bool hold = false;

  static Fault error(std::string path, unsigned status, std::string_view code,
                     std::optional<std::string> detail = std::nullopt);
  static Fault bare_status(std::string path, unsigned status);  // no body at all
};

// What the instance saw and what it is told to get wrong.
class Traffic {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::vector<Header> headers;
    std::string body;
    std::string query;  // as sent, without the "?"
  };

  void record(const Request& r);
  // Requests so far to the path (any method), or to the method and path.
  std::size_t count(std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // The requests in the order they came (at most the last 1000; of a body
  // above 1 MiB only its first MiB is kept).
  std::vector<Seen> log() const;
  std::optional<Seen> last(std::string_view path) const;
  void reset();

  void add_fault(Fault f);
  void clear_faults();
  // The rule that applies to this request, counted down.
  std::optional<Fault> take_fault(std::string_view method, std::string_view path);

  // Lets every request held by a `hold` fault go on.
  void release_held();
  std::uint64_t held_generation() const;
  // Requests waiting on a `hold` fault now.
  std::size_t held() const;
  // The server's count of held requests.
  void count_held(int delta);

  // The next n accepted connections are held open without a TLS handshake.
  void stall_accepts(int n);
  bool take_stall_accept();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::size_t, std::less<>> by_path_;
  std::map<std::string, std::size_t, std::less<>> by_method_path_;
  std::deque<Seen> log_;
  std::vector<Fault> faults_;
  std::size_t held_ = 0;
  int stall_accepts_ = 0;
  std::uint64_t held_generation_ = 0;
};

struct ServerLimits {
  std::size_t max_header = 16 * 1024;
  std::size_t max_body = 1024 * 1024;
  std::chrono::milliseconds idle{60'000};
};

class Server {
 public:
  Server(asio::io_context& io, asio::ssl::context& tls, const Router& router, Traffic& traffic,
         ServerLimits limits = {});
  // Binds 127.0.0.1 on the port (0: any free one) and starts accepting.
  std::uint16_t listen(std::uint16_t port);
  // Stops accepting and ends every connection; call on the io thread.
  void shutdown();

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> connection(tcp::socket socket);

  asio::io_context& io_;
  asio::ssl::context& tls_;
  const Router& router_;
  Traffic& traffic_;
  ServerLimits limits_;
  tcp::acceptor acceptor_;
  asio::steady_timer forever_;  // what stalled answers wait on
  std::vector<tcp::socket> held_;
};

// Request parsing, shared with the fuzz target: the head and body of one
// HTTP/1.1 request in `bytes`, or the status and code the server answers.
struct ParseRefusal {
  unsigned status = 400;
  std::string code = "bad_request";
};
std::variant<Request, ParseRefusal, std::monostate> parse_request(std::string_view bytes, const ServerLimits& limits);

}  // namespace instance
