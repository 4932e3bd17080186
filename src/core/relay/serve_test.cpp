// The relay over real sockets: raw page requests, upstreams that are the
// test instance's media server over pinned TLS, a Beast websocket server on
// loopback, and scripted loopback servers for the answers real servers do
// not give (a missing accept, a head cut off, silence).
#include "core/relay/serve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/relay/bridge.hpp"
#include "instance/instance.hpp"
#include "net/pins.hpp"
#include "net/test_peers.hpp"
#include "platform/testing/peer.hpp"

namespace core::relay::brindle_case_core_relay_serve_test {
namespace {

namespace ip = boost::asio::ip;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

const std::string kOrigin = "https://app.brindle.invalid";

// How the relay's accept loop runs: on a context that two threads run (each
// connection on a strand), or on one thread of the program's runtime (the
// relay then skips steps only a single thread makes safe).
enum class Runs { TwoThreads, RuntimeThread };

// The relay's accept loop on a small runtime of its own.
class RelayRig {
 public:
  // Picks one executor and runs the same accept_loop on it in both modes: the rig's own
  // io_context, which two threads then run, or a runtime built with 1. Ports come from
  // Relay::bind, so several rigs can't clash over a fixed one.
  explicit RelayRig(RelayTimes times = fast_times(), std::optional<std::string> origin = kOrigin,
                    Runs runs = Runs::TwoThreads) {
    asio::any_io_executor ex = ctx_.get_executor();
    if (runs == Runs::RuntimeThread) {
      runtime_.emplace(1);
      ex = runtime_->executor();
    }
    // A throw here comes before any std::thread is in threads_, so unwinding the constructor
    // doesn't destroy a joinable thread, which would end the process.
    auto bound = Relay::bind(ex);
    if (!bound) throw std::runtime_error(bound.error());
    relay_ = bound->relay;
    // accept_loop takes its arguments by value, so the origin, the times and the listener live in
    // the coroutine's frame and may outlast this constructor. Its result is dropped: a test
    // notices a loop that ended only by its requests failing.
    asio::co_spawn(ex, accept_loop(std::move(bound->listener), relay_, std::move(origin), times), asio::detached);
    // The threads start after co_spawn has queued the accept loop. With nothing queued, run()
    // would return at once and the threads would end before the first connection. In runtime mode
    // ctx_ stays idle and gets no threads.
    if (!runtime_)
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // stop() makes run() return in both threads without waiting for open connections, so the joins
  // don't hang on a bridge or a silent page. The runtime is reset by hand so that it goes while
  // relay_ and the other members still exist.
  ~RelayRig() {
    ctx_.stop();
    for (auto& t : threads_) t.join();
    runtime_.reset();
  }
  // Limits long enough for loopback exchanges and short enough for the rows that wait them out: a
  // silent upstream costs about 1.5 s, not the length of a default limit. Fields not set here,
  // linger among them, keep the defaults of RelayTimes.
  static RelayTimes fast_times() {
    RelayTimes t;
    t.head = 1500ms;
    t.http = 1500ms;
    t.dial = 1500ms;
    t.refusal_rest = 300ms;
    return t;
  }

  Relay& relay() { return *relay_; }
  // The path prefix of a session, "/<token>/<key>". Tests append the route and query to it, or
  // pass a key that was not registered to get a right token with no session behind it.
  std::string base(std::string_view key) const { return "/" + relay_->token() + "/" + std::string(key); }
  tcp::endpoint at() const { return {ip::make_address("127.0.0.1"), relay_->port()}; }

 private:
  // Declared first, so destroyed last: coroutines still suspended when stop() was called keep
  // their sockets on this context, and their frames are freed with it.
  asio::io_context ctx_;
  // Set only for Runs::RuntimeThread. The constructor also reads its absence as the sign to start
  // threads on ctx_.
  std::optional<base::Runtime> runtime_;
  std::shared_ptr<Relay> relay_;
  std::vector<std::thread> threads_;
};

// Sends `bytes`, then reads until the relay closes.
std::string exchange(const tcp::endpoint& at, std::string_view bytes, bool half_close = false) {
  // All calls block, so the context is only there to build the socket and is not run. A connect
  // that fails throws and fails the test. An empty result means that the relay closed without
  // answering, which several tests rely on.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(at);
  // Errors of the write and the read are taken in silence on purpose: the relay may close before
  // it has read all the bytes, and a connection reset then is as good an end as a plain close.
  // What arrived before it is still in the result.
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  // Ends the sending side only, so the relay sees the end of the page's bytes while an answer
  // could still be read.
  if (half_close) s.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  // With no completion condition this read ends only with an error, normally end of file. It has
  // no time limit of its own and relies on the relay to close the connection.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// The header list replaces the default one, so {} sends a request with no Origin at all and a list
// of its own must name Origin again. request("GET", "/x/y") gives the request line, Host, Origin
// and the blank line.
std::string request(std::string method, std::string path, std::vector<std::string> headers = {"Origin: " + kOrigin}) {
  std::string h = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto& l : headers) h += l + "\r\n";
  return h + "\r\n";
}

// Without a line end, find gives npos and the whole string comes back, so an empty answer yields
// an empty status line rather than an exception.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// Wants both lines next to each other and in this order. The leading line end makes the match
// start at a header's beginning, so the text inside some other header's value doesn't count.
bool has_cors(const std::string& answer) {
  return answer.find("\r\nAccess-Control-Allow-Origin: " + kOrigin + "\r\nVary: Origin\r\n") != std::string::npos;
}
// Empty both for an answer without a body and for one whose head was cut off, which is why the
// tests compare it along with the status line.
std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// A loopback server that runs `serve` on each connection, one after another.
class ScriptServer {
 public:
  using Script = std::function<void(tcp::socket&)>;
  // The acceptor listens as soon as it is built, on a port the system chooses, so at() is valid at
  // once and a relay that connects before the thread reaches accept just waits in the queue.
  // Scripts run on the one thread: a script that blocks holds up the next connection.
  explicit ScriptServer(Script script) : script_(std::move(script)), acceptor_(io_, {ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        // A new socket for each round, closed when the script returns. To the relay that is the
        // upstream closing, so a script that wants silence instead has to stay inside its
        // function.
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        // The destructor's own connection wakes the accept with stop_ already set, and ends the
        // loop here without running the script on it.
        if (ec || stop_) return;
        try {
          // A script's blocking read or write throws when the relay has hung up. That ends this
          // one connection. Let out of the thread's function, the exception would end the whole
          // test program.
          script_(s);
        } catch (...) {
        }
      }
    });
  }
  // The thread may be blocked in accept, so a connection made here wakes it. stop_ must be set
  // before the connect, or the loop could take the poke for a client. The join also waits for a
  // script still running, so a test must release a waiting script before its server is destroyed.
  ~ScriptServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  tcp::endpoint at() const { return acceptor_.local_endpoint(); }
  // Returns a copy under the lock, since the server's thread may be adding a head at the same
  // time.
  std::vector<std::string> heads() {
    std::lock_guard l(mu_);
    return heads_;
  }
  // The request head the relay sent.
  std::string read_request(tcp::socket& s) {
    // Reads up to the blank line and records whatever came, even when the read failed. read_until
    // may take in bytes beyond the head, and those are recorded too, so comparing an entry with an
    // exact head also rejects such extra bytes. Each call adds one entry, which lets tests count
    // the requests.
    std::string buf;
    boost::system::error_code ec;
    asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
    std::lock_guard l(mu_);
    heads_.push_back(buf);
    return buf;
  }

 private:
  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Set by the destroying thread and read by the server's thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Gives the key up to the line's end, or an empty string when the header is absent. The name is
// matched in exactly this spelling, unlike HTTP, because the head is the relay's own.
std::string key_of(const std::string& head) {
  std::smatch m;
  std::regex_search(head, m, std::regex("Sec-WebSocket-Key: ([^\r]*)\r\n"));
  return m[1];
}

RelayUpstream direct(const tcp::endpoint& at) { return *RelayUpstream::direct(at, net::NetConfig::make(true)); }

// --- requests the relay answers itself ---

// The handshake's accept value, against RFC 6455's example and a key of
// another length, over repeated calls (the digest's algorithm is kept).
TEST(RelayServe, AcceptValues) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
  };
  // The cases differ in length, so state left over from an earlier call would show in the second
  // round.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [key, accept] : cases) EXPECT_EQ(accept_value(key), accept) << key;
  }
}

TEST(RelayServe, RefusalsAndPreflight) {
  RelayRig rig;
  // Port 1 is only a placeholder: the requests below are meant to be answered by the relay itself,
  // so nothing dials this upstream. The session has to exist for the rows that get past the key
  // lookup.
  const auto s = rig.relay().register_session(direct({ip::make_address("127.0.0.1"), 1}));
  const std::string base = rig.base(s.key);
  std::string sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five += "X-" + std::to_string(i) + ": v\r\n";
  const std::string other_key(32, '0');
  // A row is the raw bytes sent and what must come back. cors follows how far the request got: the
  // rows with a wrong token, key or origin expect no CORS lines, while a refused method, route or
  // handshake on a valid session has them, so that the page's script may read the status.
  struct Row {
    std::string name;
    std::string bytes;
    std::string status;
    bool cors;
    std::string record;  // the message logged, empty for none
  };
  // The 400s come from two places. A head that parse_head rejects is answered without a record, so
  // those rows name none, while one that classify refuses is logged. The oversized row is 19 bytes
  // of request and header start plus 131,072 bytes of padding, 131,091 in all and no blank line,
  // which gives the 431 with a message of its own.
  const Row rows[] = {
      {"wrong token, right length", request("GET", "/" + std::string(32, 'f') + "/" + s.key), "HTTP/1.1 404 Not Found",
       false, "relay refused a request"},
      {"wrong token, other length", request("GET", "/abc/" + s.key), "HTTP/1.1 404 Not Found", false,
       "relay refused a request"},
      {"unknown key", request("GET", rig.base(other_key)), "HTTP/1.1 404 Not Found", false, "relay refused a request"},
      {"no Origin", request("GET", base, {}), "HTTP/1.1 403 Forbidden", false, "relay refused a request"},
      {"first Origin wrong", request("GET", base, {"Origin: https://evil.example", "Origin: " + kOrigin}),
       "HTTP/1.1 403 Forbidden", false, "relay refused a request"},
      {"no leading slash", request("GET", "*"), "HTTP/1.1 400 Bad Request", false, "relay refused a request"},
      {"POST on validate", request("POST", base + "/rtc/validate"), "HTTP/1.1 405 Method Not Allowed", true,
       "relay refused a request"},
      {"an unknown route", request("GET", base + "/nope"), "HTTP/1.1 404 Not Found", true, "relay refused a request"},
      {"websocket version 8", request("GET", base + "/rtc/v1", {"Origin: " + kOrigin, "Upgrade: websocket",
                                                               "Connection: Upgrade", "Sec-WebSocket-Version: 8",
                                                               "Sec-WebSocket-Key: x"}),
       "HTTP/1.1 400 Bad Request", true, "relay refused a request"},
      {"65 headers", "GET " + base + " HTTP/1.1\r\n" + sixty_five + "\r\n", "HTTP/1.1 400 Bad Request", false, ""},
      {"a malformed head", "GET " + base + " HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request", false, ""},
      {"a head without its blank line at the limit", "GET / HTTP/1.1\r\nX: " + std::string(131'072, 'v'),
       "HTTP/1.1 431 Request Header Fields Too Large", false, "relay refused an oversized request head"},
      {"preflight", request("OPTIONS", base + "/rtc/v1"), "HTTP/1.1 204 No Content", true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, installed before the request, so the count of one below belongs
    // to this row alone.
    auto logs = base::log::Capture::install();
    const std::string got = exchange(rig.at(), row.bytes);
    EXPECT_EQ(status_line(got), row.status) << got;
    EXPECT_EQ(has_cors(got), row.cors) << got;
    EXPECT_NE(got.find("\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"), std::string::npos) << got;
    // Nothing follows the blank line, so a refusal that grew a body would fail here.
    EXPECT_TRUE(got.ends_with("Connection: close\r\n\r\n")) << got;
    if (!row.record.empty()) {
      // No waiting is needed: serve_page logs a refusal before it writes the answer, so the record
      // exists by the time exchange returns.
      const auto recs = logs->with_message(row.record);
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].target, kRelayTarget);
      // "HTTP/1.1 " takes 9 characters, so the three from there are the status: "404" out of
      // "HTTP/1.1 404 Not Found".
      EXPECT_EQ(recs[0].field("status"), row.status.substr(9, 3));
    } else {
      EXPECT_TRUE(logs->with_message("relay refused a request").empty());
    }
  }
  // The whole preflight answer, byte for byte, and on a path that is no route: a preflight is
  // answered without its route being looked up.
  const std::string pre = exchange(rig.at(), request("OPTIONS", base + "/x"));
  EXPECT_EQ(pre, build_answer(204, std::nullopt, {}, false, cors_lines(kOrigin),
                              "Access-Control-Allow-Methods: GET, HEAD\r\nAccess-Control-Max-Age: 600\r\n"));
}

TEST(RelayServe, AHeadOfExactlyTheLimitIsTaken) {
  RelayRig rig;
  const auto s = rig.relay().register_session(direct({ip::make_address("127.0.0.1"), 1}));
  std::string head = request("GET", rig.base(s.key) + "/nope");
  // The padding goes in before the last two bytes, the blank line, so it forms one more header.
  // "X-Pad: " and its line end take 9 bytes, hence the 9 taken off: size + 7 + (131,072 - size -
  // 9) + 2 = 131,072. The size is read before insert changes the string.
  head.insert(head.size() - 2, "X-Pad: " + std::string(131'072 - head.size() - 9, 'p') + "\r\n");
  ASSERT_EQ(head.size(), 131'072u);
  // A 404 for the unknown route shows that the head was read whole and parsed. A head refused for
  // its size would give 431.
  EXPECT_EQ(status_line(exchange(rig.at(), head)), "HTTP/1.1 404 Not Found");
}

TEST(RelayServe, ASilentPageIsClosedUnansweredAndAClosedOneQuietly) {
  RelayRig rig;
  auto logs = base::log::Capture::install();
  // The two ends differ in the record they leave. The head deadline makes serve_page return
  // timed_out, which ConnectionDone logs, while a page that closes mid-head is a HeadClosed and
  // returns no error, so nothing is logged.
  EXPECT_EQ(exchange(rig.at(), ""), "");                       // nothing sent: closed at the head deadline
  EXPECT_EQ(exchange(rig.at(), "GET / HT", true), "");         // closed mid-head: a quiet end
  // The record is written by the completion handler of the connection's task, which may run after
  // the page has seen the close. So the test polls, for about 2 s at most.
  for (int i = 0; i < 100 && logs->with_message("relay connection ended with an error").empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const auto ended = logs->with_message("relay connection ended with an error");
  // Exactly one: the deadline's. A second record would mean that the mid-head close was reported
  // as an error too.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, base::log::Level::debug);
}

TEST(RelayServe, PeerFilter) {
  struct Row {
    std::string address;
    bool served;
  };
  const Row rows[] = {{"127.0.0.1", true},  {"127.0.0.2", true}, {"127.255.255.255", true}, {"::1", true},
                      {"10.0.0.1", false},  {"0.0.0.0", false},  {"::", false},             {"::ffff:127.0.0.1", false},
                      {"192.168.0.2", false}, {"128.0.0.1", false}};
  for (const auto& row : rows) EXPECT_EQ(loopback_peer(ip::make_address(row.address)), row.served) << row.address;
  // A connection from another loopback address is served like one from 127.0.0.1.
  RelayRig rig;
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind({ip::make_address("127.0.0.2"), 0});
  s.connect(rig.at());
  // The token is wrong, but the 404 is enough: a peer the filter turns away is closed without a
  // byte.
  asio::write(s, asio::buffer(request("GET", "/x/y")));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(status_line(out), "HTTP/1.1 404 Not Found");
}

TEST(RelayServe, TheThirtyThirdConnectionIsClosedAtOnce) {
  RelayTimes slow = RelayRig::fast_times();
  // The held connections send nothing, so the head deadline would end them after 1.5 s and free
  // their places in the middle of the test. 60 s keeps all 32 taken.
  slow.head = 60s;
  RelayRig rig(slow);
  auto logs = base::log::Capture::install();
  asio::io_context io;
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.emplace_back(io);
    held.back().connect(rig.at());
  }
  // Wait until the relay has taken all 32.
  auto refused_now = [&] {
    // A connection over the cap is closed without an answer, while one that gets a place is told
    // 404 for its wrong token. So an empty result means refused. A probe that is served ends its
    // connection and gives its place back.
    const std::string got = exchange(rig.at(), request("GET", "/x/y"));
    return got.empty();
  };
  bool refused = false;
  for (int i = 0; i < 200 && !(refused = refused_now()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(logs->with_message("relay connection cap reached").empty());
  // The relay's read of the head ends as closed, the task finishes, and the permit in
  // ConnectionDone goes back to the pool when the handler is destroyed. That happens on the
  // relay's threads, so the loop below tries until a request is served.
  held.front().close();
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = !exchange(rig.at(), request("GET", "/x/y")).empty();
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

// --- plain requests to a direct upstream ---

TEST(RelayServe, DirectHttpExchanges) {
  struct Row {
    std::string name;
    std::string method;
    std::string rest;       // after the session key
    std::string answer;     // what the upstream sends before closing
    std::string want_line;  // the request line the upstream got
    std::string want;       // status line | body
    bool closes = true;
  };
  // The limit of 262,144 bytes covers the upstream's head and body together. The head with the
  // eight-digit X-Pad is 17 + 17 + 2 = 36 bytes, so this body fills the limit exactly, and the row
  // with a ninth digit goes over it by one byte.
  const std::string big(262'144 - 36, 'b');
  // An upstream's own answer passes through, errors included: its 401 reaches the page as a 401.
  // Only an answer that isn't complete or goes over the limit becomes a 502, such as 2 bytes where
  // Content-Length says 5. HEAD is the exception, as its Content-Length of 10 describes a body
  // that isn't sent. A head that never ends runs into the time limit and gives 504.
  const Row rows[] = {
      {"root with a query", "GET", "/?x=1", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET /?x=1 HTTP/1.1",
       "HTTP/1.1 200 OK|ok"},
      {"validate", "GET", "/rtc/validate?access_token=t", "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n\r\n{}",
       "GET /rtc/validate?access_token=t HTTP/1.1", "HTTP/1.1 401 Unauthorized|{}"},
      {"201 is Status", "GET", "", "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nc", "GET / HTTP/1.1",
       "HTTP/1.1 201 Status|c"},
      {"HEAD", "HEAD", "/", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD / HTTP/1.1", "HTTP/1.1 200 OK|"},
      {"chunked", "GET", "/", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "GET / HTTP/1.1", "HTTP/1.1 200 OK|abc"},
      {"exactly 256 KiB", "GET", "/", "HTTP/1.1 200 OK\r\nX-Pad: 12345678\r\n\r\n" + big, "GET / HTTP/1.1",
       "HTTP/1.1 200 OK|" + big},
      {"one byte more", "GET", "/", "HTTP/1.1 200 OK\r\nX-Pad: 123456789\r\n\r\n" + big, "GET / HTTP/1.1",
       "HTTP/1.1 502 Bad Gateway|"},
      {"a close without a byte", "GET", "/", "", "GET / HTTP/1.1", "HTTP/1.1 502 Bad Gateway|"},
      {"a short body", "GET", "/", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", "GET / HTTP/1.1",
       "HTTP/1.1 502 Bad Gateway|"},
      {"silence", "GET", "/", "HTTP/1.1 200 OK\r\n", "GET / HTTP/1.1", "HTTP/1.1 504 Gateway Timeout|", false},
  };
  ASSERT_EQ(std::string("HTTP/1.1 200 OK\r\nX-Pad: 12345678\r\n\r\n").size() + big.size(), 262'144u);
  // The rows run under both ways of running the relay. They share a rig, and each registers a
  // session of its own for its own upstream.
  for (const Runs runs : {Runs::TwoThreads, Runs::RuntimeThread}) {
    RelayRig rig(RelayRig::fast_times(), kOrigin, runs);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + (runs == Runs::RuntimeThread ? " (runtime thread)" : " (two threads)"));
      // Lets the script of the silent row end once the page has its answer.
      std::atomic<bool> release{false};
      // The script refers to the server it is being given to. That works because it runs only for
      // a connection, and none is made before the constructor has finished and at() has been used.
      ScriptServer up([&](tcp::socket& s) {
        up.read_request(s);
        asio::write(s, asio::buffer(row.answer));
        // Staying here keeps the socket open. A return would close it after half a head, and the
        // relay would report a 502 for a broken answer instead of the 504 for silence.
        if (!row.closes) {
          while (!release) std::this_thread::sleep_for(10ms);
        }
      });
      auto logs = base::log::Capture::install();
      const auto session = rig.relay().register_session(direct(up.at()));
      const std::string got = exchange(rig.at(), request(row.method, rig.base(session.key) + row.rest));
      // Must come before the server leaves scope, since its destructor joins the thread that may
      // be waiting for this. Done ahead of the assertions, it holds even when one of them returns
      // early.
      release = true;
      EXPECT_EQ(status_line(got) + "|" + body_of(got), row.want);
      EXPECT_TRUE(has_cors(got));
      const auto heads = up.heads();
      ASSERT_EQ(heads.size(), 1u);
      const std::string addr = "127.0.0.1:" + std::to_string(up.at().port());
      // The full head, so a header of the page's that leaked through, its Origin for one, would
      // fail the comparison. The path has lost the token and the session key but keeps its query.
      EXPECT_EQ(heads[0], row.want_line + "\r\nHost: " + addr +
                              "\r\nUser-Agent: vellum-relay\r\nAccept: */*\r\nConnection: close\r\n\r\n");
      // serve_page writes this record before the answer, so it is there once exchange has
      // returned.
      const auto obs = logs->with_message("relay.observe kind=http");
      ASSERT_EQ(obs.size(), 1u);
      EXPECT_EQ(obs[0].field("status"), status_line(got).substr(9, 3));
      EXPECT_EQ(obs[0].field("method"), row.method);
      // Only an upstream error leaves the failure record. On a timeout serve_page has no result to
      // report and answers with its preset 504, so the silent row expects none.
      const bool failed = row.want.starts_with("HTTP/1.1 502");
      EXPECT_EQ(logs->with_message("relay upstream HTTP failed").size(), failed ? 1u : 0u);
    }
  }
}

// The connect's failure reaches the page as a 502, with the system's words
// for it in the record, however the relay runs.
TEST(RelayServe, ADirectUpstreamNobodyListensOnIs502) {
  // A listener picks a free port and is closed at the end of the block, before the relay dials, so
  // the connect is refused by the system instead of timing out.
  tcp::endpoint closed;
  {
    asio::io_context io;
    tcp::acceptor a(io, {ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint();
  }
  for (const Runs runs : {Runs::TwoThreads, Runs::RuntimeThread}) {
    SCOPED_TRACE(runs == Runs::RuntimeThread ? "runtime thread" : "two threads");
    RelayRig rig(RelayRig::fast_times(), kOrigin, runs);
    auto logs = base::log::Capture::install();
    const auto session = rig.relay().register_session(direct(closed));
    const std::string got = exchange(rig.at(), request("GET", rig.base(session.key) + "/rtc/validate?access_token=t"));
    EXPECT_EQ(status_line(got) + "|" + body_of(got), "HTTP/1.1 502 Bad Gateway|");
    EXPECT_TRUE(has_cors(got));
    const auto failed = logs->with_message("relay upstream HTTP failed");
    ASSERT_EQ(failed.size(), 1u);
    // Compares with the system's own text for a refused connection, so the test doesn't depend on
    // the platform's wording.
    EXPECT_EQ(failed[0].field("error"), asio::error::make_error_code(asio::error::connection_refused).message());
  }
}

// --- websockets to a direct upstream ---

// A page's websocket through the relay, with Beast as the browser.
struct Page {
  // Declared before ws, which is built on it. The calls on ws block, so the context is not run.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  boost::beast::http::response<boost::beast::http::string_body> refusal;
  // Returns the handshake's error, empty when the relay upgraded. When the relay answers with
  // something other than a 101, Beast reports an error and leaves that answer in refusal, where
  // tests read its status, headers and body. A TCP connect that fails throws instead.
  boost::system::error_code open(const tcp::endpoint& at, const std::string& path) {
    ws.next_layer().connect(at);
    // Beast sends no Origin by itself, and the relay refuses a request without one with 403.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set(boost::beast::http::field::origin, kOrigin); }));
    boost::system::error_code ec;
    ws.handshake(refusal, "127.0.0.1", path, ec);
    return ec;
  }
};

TEST(RelayServe, DirectWebsocketRefusals) {
  struct Row {
    std::string name;
    std::function<std::string(const std::string& key)> answer;  // from the upstream's request key
    std::string want;                                          // status | body
    std::string record;
    std::string error;
    bool silent_after = false;
  };
  // Three outcomes. An answer other than 101 is passed to the page with its status and logged as
  // ws_refused. A 101 without the right accept value, or a head that is broken, cut off or too
  // long, is the upstream's fault: 502 and ws_upstream_error. Silence is 504, and the row expects
  // no particular record. The last two rows differ only in Content-Length: 3 bytes of a promised
  // 10 are dropped, 3 bytes of no stated length are kept.
  const Row rows[] = {
      {"401 with a JSON body",
       [](const std::string&) {
         return "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"a\":\"b\"}";
       },
       "401|{\"a\":\"b\"}", "relay.observe kind=ws_refused", ""},
      {"200 without upgrading", [](const std::string&) { return "HTTP/1.1 200 OK\r\n\r\nplain"; }, "200|plain",
       "relay.observe kind=ws_refused", ""},
      {"101 without an accept",
       [](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"; }, "502|",
       "relay.observe kind=ws_upstream_error", "upstream Sec-WebSocket-Accept mismatch"},
      {"101 with the accept in another case",
       [](const std::string& k) {
         std::string a = accept_value(k);
         // Swaps the case of each letter and leaves digits and signs alone. Base64 is
         // case-sensitive, so this is a different value, and a comparison that ignored case would
         // let it through.
         for (auto& c : a) c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
         return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n";
       },
       "502|", "relay.observe kind=ws_upstream_error", "upstream Sec-WebSocket-Accept mismatch"},
      {"a head over 128 KiB",
       [](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(140'000, 'x') + "\r\n\r\n"; },
       "502|", "relay.observe kind=ws_upstream_error", "upstream head: TooLarge"},
      {"closed mid-head", [](const std::string&) { return std::string("HTTP/1.1 101 Swi"); }, "502|",
       "relay.observe kind=ws_upstream_error", "upstream head: Closed"},
      {"a malformed head", [](const std::string&) { return std::string("HTTP/1.1 1O1 Oops\r\n\r\n"); }, "502|",
       "relay.observe kind=ws_upstream_error", "malformed upstream handshake response"},
      {"silence", [](const std::string&) { return std::string(); }, "504|", "", "", true},
      {"a refusal head, then silence: a short body is dropped",
       [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nabc"); },
       "403|", "relay.observe kind=ws_refused", "", true},
      {"a refusal head, then silence: no length keeps what came",
       [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\nabc"); }, "403|abc",
       "relay.observe kind=ws_refused", "", true},
  };
  RelayRig rig;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> release{false};
    ScriptServer up([&](tcp::socket& s) {
      const auto head = up.read_request(s);
      const auto bytes = row.answer(key_of(head));
      boost::system::error_code ec;
      // Takes the error instead of throwing: the relay may hang up while the head over its limit
      // is still being written.
      asio::write(s, asio::buffer(bytes), ec);
      while (row.silent_after && !release) std::this_thread::sleep_for(10ms);
    });
    auto logs = base::log::Capture::install();
    const auto session = rig.relay().register_session(direct(up.at()));
    Page page;
    const auto ec = page.open(rig.at(), rig.base(session.key) + "/rtc?access_token=secret");
    // Frees a silent script before its server is destroyed, which would otherwise wait for it in
    // the join.
    release = true;
    EXPECT_TRUE(ec);
    EXPECT_EQ(std::to_string(page.refusal.result_int()) + "|" + page.refusal.body(), row.want);
    // A refused handshake still carries the CORS line, whether the refusal is the upstream's or
    // the relay's own.
    EXPECT_EQ(page.refusal[boost::beast::http::field::access_control_allow_origin], kOrigin);
    if (!row.record.empty()) {
      const auto recs = logs->with_message(row.record);
      ASSERT_EQ(recs.size(), 1u);
      if (!row.error.empty()) {
        EXPECT_EQ(recs[0].field("error"), row.error);
      }
    }
    const auto heads = up.heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string key = key_of(heads[0]);
    // 16 bytes in base64, the length a websocket key has: five groups of three bytes and one left
    // over make 6 x 4 = 24 characters.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(heads[0], "GET /rtc?access_token=secret HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(up.at().port()) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                            "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: vellum-relay\r\n\r\n");
    // The page's query holds the word "secret" and is sent upstream whole, so this searches the
    // fields of the captured records to show that the target itself isn't logged.
    for (const auto& r : logs->records()) {
      for (const auto& f : r.fields) EXPECT_EQ(base::log::value_text(f.value).find("secret"), std::string::npos);
    }
  }
}

// A page's websocket request for `key` through the relay on `s`: what it got
// up to the end of the answer's head (and any bytes that came with it).
std::string open_page_websocket(RelayRig& rig, std::string_view key, tcp::socket& s) {
  // Speaks raw HTTP instead of using Beast, so that the caller keeps control of the frames and of
  // how the stream ends. The key is a fixed one, since the callers check the status line and not
  // the accept value. A close before the end of the head throws.
  s.connect(rig.at());
  asio::write(s, asio::buffer(request("GET", rig.base(key) + "/rtc/v1",
                                      {"Origin: " + kOrigin, "Upgrade: websocket", "Connection: Upgrade",
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"})));
  std::string got;
  asio::read_until(s, asio::dynamic_buffer(got), "\r\n\r\n");
  return got;
}

// The bridges' closing records, once there is one (or after 5 s).
std::vector<base::log::Record> closing_records(const base::log::Capture& logs) {
  const std::string closing = "relay.observe kind=ws_closed";
  for (int i = 0; i < 500 && logs.with_message(closing).empty(); ++i) std::this_thread::sleep_for(10ms);
  return logs.with_message(closing);
}

// A page that sends its last message and closes at once, without a close
// frame: the message and the end of its stream reach the relay together,
// and the bridge must still end (it has no idle limit, and holds one of the
// 32 connections while it lasts).
TEST(RelayServe, APageThatClosesRightAfterItsLastMessageEndsTheBridge) {
  ScriptServer up([&](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    ws.accept();
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    for (;;) {
      // Fails when the relay closes the upstream side, which ends the script. The server takes one
      // connection at a time and serves both rounds of the loop below, so the second can only be
      // accepted after the first bridge has let go of its upstream.
      ws.read(b, ec);
      if (ec) return;
      ws.write(b.data(), ec);
      // read appends to the buffer, so without this the next echo would repeat the earlier
      // messages.
      b.consume(b.size());
    }
  });
  for (const Runs runs : {Runs::TwoThreads, Runs::RuntimeThread}) {
    SCOPED_TRACE(runs == Runs::RuntimeThread ? "runtime thread" : "two threads");
    RelayRig rig(RelayRig::fast_times(), kOrigin, runs);
    auto logs = base::log::Capture::install();
    const auto session = rig.relay().register_session(direct(up.at()));
    asio::io_context io;
    tcp::socket s(io);
    ASSERT_EQ(status_line(open_page_websocket(rig, session.key, s)), "HTTP/1.1 101 Switching Protocols");
    // "bye" as a masked text frame (mask 0), then the end of the page's stream.
    const std::string frame = std::string("\x81\x83\0\0\0\0", 6) + "bye";
    s.set_option(tcp::no_delay(true));
    asio::write(s, asio::buffer(frame));
    s.shutdown(tcp::socket::shutdown_send);
    const auto closed = closing_records(*logs);
    ASSERT_EQ(closed.size(), 1u);
    // The message counts as carried although its sender was gone when it was handled: the end of
    // the stream must not overtake it.
    EXPECT_EQ(closed[0].field("to_upstream"), "1");
  }
}

// One side of a bridge goes without a close frame while the other stays
// open and silent: the bridge must still end at once. The silent side's
// read is pending then, and only the end of the other direction can stop it.
TEST(RelayServe, OneSideGoneAndTheOtherSilentEndsTheBridge) {
  struct Row {
    std::string name;
    bool page_goes;  // else the upstream goes, right after its 101
  };
  for (const Row& row : {Row{"the page goes", true}, Row{"the upstream goes", false}}) {
    for (const Runs runs : {Runs::TwoThreads, Runs::RuntimeThread}) {
      SCOPED_TRACE(row.name + (runs == Runs::RuntimeThread ? ", runtime thread" : ", two threads"));
      // Keeps the upstream's script alive until the checks are over. The script waits 10 s at
      // most, so when an assertion returns early and skips set_value, the server's join still
      // comes to an end.
      std::promise<void> done;
      auto finished = done.get_future().share();
      ScriptServer up([&](tcp::socket& s) {
        const auto head = up.read_request(s);
        asio::write(s, asio::buffer(switching_answer(key_of(head))));
        if (!row.page_goes) return;  // the socket closes with the script
        // Neither reads nor writes until the test is over.
        finished.wait_for(10s);
      });
      {
        // The rig lives in a block of its own, so the bridge has to end while the upstream is
        // still open and silent. The promise is fulfilled only after the rig is gone.
        RelayRig rig(RelayRig::fast_times(), kOrigin, runs);
        auto logs = base::log::Capture::install();
        const auto session = rig.relay().register_session(direct(up.at()));
        asio::io_context io;
        tcp::socket s(io);
        std::string got = open_page_websocket(rig, session.key, s);
        ASSERT_EQ(status_line(got), "HTTP/1.1 101 Switching Protocols");
        if (row.page_goes) s.close();
        const auto closed = closing_records(*logs);
        ASSERT_EQ(closed.size(), 1u);
        // No message was sent in either direction, and control frames aren't counted, so both
        // counts stay at zero.
        EXPECT_EQ(closed[0].field("to_upstream"), "0");
        EXPECT_EQ(closed[0].field("to_page"), "0");
        if (!row.page_goes) {
          // The page is told with a close frame (which may have come with the head).
          boost::system::error_code ec;
          // Appends to what came with the head until the relay closes, so the close frame is found
          // whether it arrived with the 101 or after it.
          asio::read(s, asio::dynamic_buffer(got), ec);
          const auto head_end = got.find("\r\n\r\n") + 4;
          ASSERT_GT(got.size(), head_end);
          // 0x80 for a final frame plus opcode 8, a close.
          EXPECT_EQ(static_cast<unsigned char>(got[head_end]), 0x88);
        }
      }
      done.set_value();
    }
  }
}

TEST(RelayServe, DirectWebsocketBridged) {
  // The upstream: Beast's websocket server, echoing, answering 101 without an Upgrade header.
  struct Row {
    std::string name;
    bool drop_upgrade;
  };
  for (const Row& row : {Row{"a plain upstream", false}, Row{"101 without Upgrade", true}}) {
    SCOPED_TRACE(row.name);
    ScriptServer up([&](tcp::socket& s) {
      if (row.drop_upgrade) {
        const auto head = up.read_request(s);
        // The accept value is right and only the Upgrade header is missing: the relay is expected
        // to go by the accept value and take this as a valid 101.
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
                                   accept_value(key_of(head)) + "\r\n\r\n";
        asio::write(s, asio::buffer(answer));
        // Read one masked frame by hand and answer it unmasked.
        std::array<unsigned char, 2> h{};
        asio::read(s, asio::buffer(h));
        // The low seven bits are the payload's length, and the top one is the mask flag. For
        // "hello" the byte is 0x85, so n is 5. A length of 126 or more would need further bytes,
        // which this script doesn't read.
        const std::size_t n = h[1] & 0x7f;
        std::array<unsigned char, 4> mask{};
        asio::read(s, asio::buffer(mask));
        std::string payload(n, '\0');
        asio::read(s, asio::buffer(payload));
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        // The echo goes out without a mask, as frames from a server must.
        std::string frame = {static_cast<char>(0x81), static_cast<char>(n)};
        asio::write(s, asio::buffer(frame + payload));
        // Keeps the socket open for a moment after the echo. The script's return then closes it
        // without a close frame, and that ends the bridge in this row.
        std::this_thread::sleep_for(200ms);
        return;
      }
      websocket::stream<tcp::socket&> ws(s);
      ws.accept();
      boost::beast::flat_buffer b;
      boost::system::error_code ec;
      for (;;) {
        ws.read(b, ec);
        if (ec) return;
        // Sends the echo as the same kind as the message, so that the page's got_binary check
        // tests the relay and not this server.
        ws.text(ws.got_text());
        ws.write(b.data(), ec);
        b.consume(b.size());
      }
    });
    RelayRig rig;
    auto logs = base::log::Capture::install();
    const auto session = rig.relay().register_session(direct(up.at()));
    Page page;
    ASSERT_FALSE(page.open(rig.at(), rig.base(session.key) + "/rtc/v1?x=1"));
    // If the relay passed the ping on as a message, the count of 2 below, for "hello" and the
    // binary message, would be wrong.
    page.ws.ping({});  // answered by the relay, never passed on
    page.ws.write(asio::buffer(std::string("hello")));
    boost::beast::flat_buffer b;
    page.ws.read(b);
    EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "hello");
    if (!row.drop_upgrade) {
      page.ws.binary(true);
      page.ws.write(asio::buffer(std::string("\x01\x02", 2)));
      b.consume(b.size());
      page.ws.read(b);
      EXPECT_TRUE(page.ws.got_binary());
      page.ws.close(websocket::close_code::normal);
      // The relay passes the close on and the upstream's answer comes back.
      boost::system::error_code ec;
      for (;;) {
        page.ws.read(b, ec);
        if (ec) break;
      }
    }
    const std::string closing = "relay.observe kind=ws_closed";
    for (int i = 0; i < 300 && logs->with_message(closing).empty(); ++i) std::this_thread::sleep_for(10ms);
    const auto closed = logs->with_message(closing);
    ASSERT_EQ(closed.size(), 1u);
    if (!row.drop_upgrade) {
      EXPECT_EQ(closed[0].field("to_upstream"), "2");
      EXPECT_EQ(closed[0].field("to_page"), "2");
    }
    // The closing record of a direct bridge has no such field, while the opening record has it for
    // both kinds of upstream.
    EXPECT_FALSE(closed[0].has("pinned"));
    const auto open = logs->with_message("relay.observe kind=ws_open");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].field("pinned"), "false");
    // The target as the upstream gets it, without token and key: "/rtc/v1" is 7 bytes and "?x=1"
    // is 4.
    EXPECT_EQ(open[0].field("target_bytes"), "11");
  }
}

// A frame as a peer writes it, masked with `key` when there is one.
std::string raw_frame(std::uint8_t first, std::string payload, const std::uint8_t* key) {
  // The first byte comes from the caller with the final bit, reserved bits and opcode, so that
  // broken frames can be built too. The length takes one of three forms, in network byte order: up
  // to 125 in the second byte, up to 65,535 as 126 and two bytes, beyond that as 127 and eight
  // bytes. A masked payload of 300 starts, after the first byte, with 0xFE 0x01 0x2C.
  std::string out(1, static_cast<char>(first));
  const std::uint8_t mask = key ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(mask | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  if (key) {
    // The key goes out before the payload it masks. The payload is a copy, so masking it in place
    // leaves the caller's string alone.
    out.append(reinterpret_cast<const char*>(key), 4);
    net::ws::apply_mask(payload.data(), payload.size(), key);
  }
  return out + payload;
}

// What a peer in `role` makes of the frames it got, in order: "text:…",
// "binary:<size>", "ping:…", "pong:…", "close:<code>:<reason>", and how the
// bytes ended when not with a close.
std::vector<std::string> frames_seen(const std::string& bytes, net::ws::Role role) {
  // The role is that of the receiver and decides which masking is right: bytes sent to the
  // upstream are read as a server and must be masked, bytes sent to the page are read as a client
  // and must not be.
  net::ws::Decoder d(role, kLocalLimits);
  d.feed(bytes);
  std::vector<std::string> out;
  for (;;) {
    // Three results: an error, no whole message yet, or a message. All bytes were fed at once, so
    // "no message yet" means the end of the input.
    auto m = d.next();
    if (!m) {
      // Closed is the regular end after a close frame, already listed, and adds nothing. Any other
      // error is put in the list, so the comparison fails with the reason visible.
      if (m.error().kind != net::ws::ErrorKind::Closed) out.push_back("error:" + net::ws::to_string(m.error()));
      return out;
    }
    if (!*m) {
      // Bytes left over without making up a whole message mean that the relay stopped in the
      // middle of a frame.
      if (d.buffered()) out.push_back("cut off");
      return out;
    }
    const auto& msg = **m;
    switch (msg.kind) {
      case net::ws::MessageKind::Text: out.push_back("text:" + msg.data); break;
      case net::ws::MessageKind::Binary: out.push_back("binary:" + std::to_string(msg.data.size())); break;
      case net::ws::MessageKind::Ping: out.push_back("ping:" + msg.data); break;
      case net::ws::MessageKind::Pong: out.push_back("pong:" + msg.data); break;
      case net::ws::MessageKind::Close:
        out.push_back("close:" + (msg.code ? std::to_string(*msg.code) : std::string("none")) + ":" + msg.data);
        break;
    }
  }
}

// Writes `bytes` at once, or `piece` bytes at a time with a pause between,
// so that the frames reach the relay cut across its reads.
void write_in_pieces(tcp::socket& s, std::string_view bytes, std::size_t piece) {
  // Zero stands for the whole string, which makes the loop run once and skips the pause. Empty
  // bytes give no rounds at all.
  if (!piece) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    asio::write(s, asio::buffer(bytes.substr(at, piece)));
    if (piece < bytes.size()) std::this_thread::sleep_for(1ms);
  }
}

// A direct bridge passes each side's frames on as they came, in order,
// wherever reads cut them, without the control frames: pings answered on
// the side that sent them, pongs dropped, a close passed on with its code
// and reason. Whatever a side sends that its websocket would refuse ends
// the direction as it always has: that side gets the close its fault
// calls for, the other side the frames that went before and a normal close.
TEST(RelayServe, DirectFramesPassAsTheyCame) {
  static const std::uint8_t kKey[4] = {0x5a, 0x01, 0xc3, 0x7e};
  const std::string binary300(300, 'b');
  // The first byte tells the fragments apart: 0x01 starts a text without the final bit, 0x80 is a
  // final continuation. The same holds for 0x02 against 0x82, a binary message begun and one
  // complete in a single frame.
  const std::string text_start = raw_frame(0x01, "hel", kKey);
  const std::string text_end = raw_frame(0x80, "lo", kKey);
  const std::string bin = raw_frame(0x82, binary300, kKey);
  // Half of the 16 MiB limit, 8,388,608 bytes. The header built below announces 0x800001, or
  // 8,388,609, more, which makes 16,777,217, one over. No payload follows it, so the relay has to
  // refuse on the header alone, after the first fragment has already gone on.
  const std::string big_fragment = raw_frame(0x02, std::string(8 * 1024 * 1024, 'f'), kKey);
  // The header of a last fragment one byte too many for the message.
  const std::string too_much =
      std::string("\x80\xff", 2) + std::string("\0\0\0\0\0\x80\0\x01", 8) + std::string(4, '\0');
  // The accented letter takes two bytes, so the row that writes a byte at a time also cuts a
  // character in half.
  const std::string up_text = raw_frame(0x81, "h\xc3\xa9llo", nullptr);
  struct Row {
    std::string name;
    std::string from_page;
    std::string from_upstream;
    std::size_t piece = 0;           // bytes a write, both sides (0: all at once)
    std::string to_upstream_first;   // the upstream's bytes begin with these
    std::string to_page_first;       // and the page's (after the 101) with these
    std::vector<std::string> upstream_sees, page_sees;
    std::string to_upstream, to_page;  // the closing record's counts
  };
  // Close codes are the first two payload bytes: 0x0FA0 is 4000 and 0x03E8 is 1000. The literals
  // are split after them because the next letter, d or b, would be read as part of the hex escape.
  // Where a page's message breaks off, its first fragments have already gone upstream, so the
  // bytes begin with them while no message is seen or counted.
  const Row rows[] = {
      {"a fragmented text, a ping between, a binary, a pong, a close",
       text_start + raw_frame(0x89, "p", kKey) + text_end + bin + raw_frame(0x8A, "", kKey) +
           raw_frame(0x88, "\x0f\xa0" "done", kKey),
       "", 0, text_start + text_end + bin, "", {"text:hello", "binary:300", "close:4000:done"},
       {"pong:p", "close:4000:"}, "2", "0"},
      {"the same a byte at a time",
       text_start + raw_frame(0x89, "p", kKey) + text_end + bin + raw_frame(0x8A, "", kKey) +
           raw_frame(0x88, "\x0f\xa0" "done", kKey),
       "", 1, text_start + text_end + bin, "", {"text:hello", "binary:300", "close:4000:done"},
       {"pong:p", "close:4000:"}, "2", "0"},
      {"reserved bits after a message", bin + raw_frame(0xC2, "x", kKey), "", 0, bin, "",
       {"binary:300", "close:1000:"}, {"close:1002:reserved bits set in a frame"}, "1", "0"},
      {"invalid UTF-8 in a later fragment", text_start + raw_frame(0x80, "\xff", kKey), "", 0, text_start, "",
       {"close:1000:"}, {"close:1007:invalid UTF-8 in a text message"}, "0", "0"},
      {"an unmasked page frame", raw_frame(0x82, "x", nullptr), "", 0, "", "", {"close:1000:"},
       {"close:1002:unmasked frame from the client"}, "0", "0"},
      {"a message over 16 MiB after a fragment went on", big_fragment + too_much, "", 0, big_fragment, "",
       {"close:1000:"}, {"close:1009:message over the size limit"}, "0", "0"},
      {"the upstream's ping answered there, its masked frame refused", "",
       raw_frame(0x89, "u", nullptr) + raw_frame(0x82, "x", nullptr) + raw_frame(0x82, "y", kKey), 0, "",
       raw_frame(0x82, "x", nullptr), {"pong:u", "close:1002:masked frame from the server"},
       {"binary:1", "close:1000:"}, "0", "1"},
      {"the upstream's frames a byte at a time, then its close", "",
       up_text + raw_frame(0x88, "\x03\xe8" "bye", nullptr), 1, "", up_text, {"close:1000:"},
       {"text:h\xc3\xa9llo", "close:1000:bye"}, "0", "1"},
  };
  for (const Runs runs : {Runs::TwoThreads, Runs::RuntimeThread}) {
    RelayRig rig(RelayRig::fast_times(), kOrigin, runs);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + (runs == Runs::RuntimeThread ? ", runtime thread" : ", two threads"));
      std::promise<std::string> upstream_got;
      ScriptServer up([&](tcp::socket& s) {
        const auto head = up.read_request(s);
        asio::write(s, asio::buffer(switching_answer(key_of(head))));
        s.set_option(tcp::no_delay(true));
        boost::system::error_code ec;
        if (!row.from_upstream.empty()) write_in_pieces(s, row.from_upstream, row.piece);
        std::string got;
        // Reads until the relay closes, so the promise gets all the bytes sent to the upstream,
        // the close frame included.
        asio::read(s, asio::dynamic_buffer(got), ec);
        upstream_got.set_value(got);
      });
      auto logs = base::log::Capture::install();
      const auto session = rig.relay().register_session(direct(up.at()));
      asio::io_context io;
      tcp::socket s(io);
      std::string got = open_page_websocket(rig, session.key, s);
      ASSERT_EQ(status_line(got), "HTTP/1.1 101 Switching Protocols");
      s.set_option(tcp::no_delay(true));
      // Written only after the 101 has arrived, so none of these frames can be mixed up with the
      // request's head.
      if (!row.from_page.empty()) write_in_pieces(s, row.from_page, row.piece);
      boost::system::error_code ec;
      asio::read(s, asio::dynamic_buffer(got), ec);
      const std::string to_page = got.substr(got.find("\r\n\r\n") + 4);
      auto future = upstream_got.get_future();
      // Bounded, so that a relay which fails to close the upstream side shows as a failed
      // assertion and not as a test that hangs.
      ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
      const std::string to_upstream = future.get();

      // Comparing raw bytes shows more than the decoded messages do: fragments are still separate
      // and still carry the page's own mask, so the frames were passed on and not built anew.
      EXPECT_TRUE(to_upstream.starts_with(row.to_upstream_first));
      EXPECT_TRUE(to_page.starts_with(row.to_page_first));
      EXPECT_EQ(frames_seen(to_upstream, net::ws::Role::Server), row.upstream_sees);
      EXPECT_EQ(frames_seen(to_page, net::ws::Role::Client), row.page_sees);
      const auto closed = closing_records(*logs);
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_EQ(closed[0].field("to_upstream"), row.to_upstream);
      EXPECT_EQ(closed[0].field("to_page"), row.to_page);
    }
  }
}

// --- the instance's media server over pinned TLS ---

class PinnedRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    instance::InstanceConfig config;
    config.guild.emplace();
    auto started = instance::TestInstance::start(std::move(config));
    // A fatal failure in SetUp keeps the test's body from running, which matters because the tests
    // use inst_ and client_ without checking them.
    ASSERT_TRUE(started) << started.error();
    inst_ = std::move(*started);
    client_ = make_client(true);
  }
  // The client finds "localhost" through its test map, at the instance's port or at the one given,
  // so a test can point the name at another server. Without the pin the table stays empty and the
  // instance's self-signed certificate has nothing to vouch for it. Failure throws, since ASSERT
  // works only in functions that return void.
  net::client::NetClient make_client(bool with_pin, std::optional<std::uint16_t> port = std::nullopt) {
    net::NetConfig c = net::NetConfig::make(true);
    c.test_map.emplace();
    (*c.test_map)["localhost"] = {ip::make_address("127.0.0.1"), port.value_or(inst_->port())};
    auto pins = net::PinTable::create();
    if (with_pin) pins.insert("localhost", inst_->pin());
    c.pins = pins;
    auto client = net::client::build_client(c);
    if (!client) throw std::runtime_error("client");
    return *client;
  }
  std::string origin() const { return "https://localhost:" + std::to_string(inst_->port()); }

  std::unique_ptr<instance::TestInstance> inst_;
  std::optional<net::client::NetClient> client_;
};

// Drops the fixture's client when a test ends, before the rig goes: the
// client keeps pooled connections on the rig's context, which must not
// outlive it. (The relay's own copies go with the relay, before the context.)
struct ClientDrop {
  // A ClientDrop has to be declared after the rig. Locals are destroyed in reverse order, so the
  // client then goes first.
  std::optional<net::client::NetClient>& client;
  ~ClientDrop() { client.reset(); }
};

TEST_F(PinnedRelay, HttpRoutes) {
  RelayRig rig;
  ClientDrop drop{client_};
  const std::string token = inst_->guilds().media().issue("localhost");
  auto logs = base::log::Capture::install();
  const auto s = rig.relay().register_session(*RelayUpstream::pinned(origin(), *client_));
  struct Row {
    std::string name;
    std::string method;
    std::string rest;
    std::string status;
    std::string body_has;
    std::string upstream_path;  // what the instance was asked for
  };
  // A pinned upstream has its own paths: the root becomes /healthz and loses its query, and the
  // /rtc routes get /lk in front. The row with the forged token shows that the instance's 401
  // comes through with its body.
  const Row rows[] = {
      {"health without the query", "GET", "/?x=1", "HTTP/1.1 200 OK", "\"ok\":true", "/healthz"},
      {"validate", "GET", "/rtc/validate?access_token=" + token, "HTTP/1.1 200 OK", "success", "/lk/rtc/validate"},
      {"validate v1 with a forged token", "GET", "/rtc/v1/validate?access_token=lk_forged", "HTTP/1.1 401 Unauthorized",
       "unauthorized", "/lk/rtc/v1/validate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The instance's counters run on through the whole test, so the row compares with the count
    // just before its request.
    const auto before = inst_->traffic().count(row.upstream_path);
    const std::string got = exchange(rig.at(), request(row.method, rig.base(s.key) + row.rest));
    EXPECT_EQ(status_line(got), row.status) << got;
    EXPECT_NE(body_of(got).find(row.body_has), std::string::npos) << got;
    EXPECT_TRUE(has_cors(got));
    EXPECT_EQ(inst_->traffic().count(row.upstream_path), before + 1);
  }
  // Three secrets pass through each of these requests: the media token in the query, and the
  // relay's token and the session key in the path. None may show in a field, nor may the
  // parameter's name, which would point to a logged query.
  for (const auto& r : logs->records()) {
    for (const auto& f : r.fields) {
      const auto v = base::log::value_text(f.value);
      EXPECT_EQ(v.find(token), std::string::npos) << r.message;
      EXPECT_EQ(v.find(rig.relay().token()), std::string::npos) << r.message;
      EXPECT_EQ(v.find(s.key), std::string::npos) << r.message;
      EXPECT_EQ(v.find("access_token"), std::string::npos) << r.message;
    }
  }
}

TEST_F(PinnedRelay, AnUntrustedOrRefusingPeerIs502) {
  RelayRig rig;
  ClientDrop drop{client_};
  struct Row {
    std::string name;
    RelayUpstream upstream;
  };
  // The first row differs from a working set-up only by the missing pin, so its failure is one of
  // trust and not of reachability.
  const Row rows[] = {
      {"no pin for a self-signed host", *RelayUpstream::pinned(origin(), make_client(false))},
      {"a refused connection", *RelayUpstream::pinned("https://localhost:1", *client_)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto logs = base::log::Capture::install();
    const auto s = rig.relay().register_session(row.upstream);
    const std::string got = exchange(rig.at(), request("GET", rig.base(s.key) + "/rtc/validate"));
    EXPECT_EQ(status_line(got), "HTTP/1.1 502 Bad Gateway") << got;
    EXPECT_EQ(body_of(got), "");
    const auto recs = logs->with_message("relay pinned upstream HTTP failed");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].field("status"), "502");
    EXPECT_EQ(recs[0].field("route"), "/rtc/validate");
    EXPECT_FALSE(recs[0].field("error").empty());
  }
}

TEST_F(PinnedRelay, Websockets) {
  RelayRig rig;
  ClientDrop drop{client_};
  const std::string token = inst_->guilds().media().issue("localhost");
  const auto s = rig.relay().register_session(*RelayUpstream::pinned(origin(), *client_));
  auto logs = base::log::Capture::install();
  {
    Page page;
    ASSERT_FALSE(page.open(rig.at(), rig.base(s.key) + "/rtc?access_token=" + token));
    page.ws.write(asio::buffer(std::string("signal")));
    boost::beast::flat_buffer b;
    page.ws.read(b);
    EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "signal");
    // Asks the media server itself what it received, since the echo alone only shows what came
    // back.
    EXPECT_EQ(inst_->guilds().media().received("localhost"), std::vector<std::string>{"signal"});
    // A message over 1 MiB from the media server ends the pipe.
    EXPECT_EQ(inst_->guilds().media().send_all("localhost", 1'048'577), 1u);
    boost::system::error_code ec;
    for (;;) {
      page.ws.read(b, ec);
      if (ec) break;
    }
    const std::string closing = "relay.observe kind=ws_closed";
    for (int i = 0; i < 300 && logs->with_message(closing).empty(); ++i) std::this_thread::sleep_for(10ms);
    const auto closed = logs->with_message(closing);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].field("pinned"), "true");
    EXPECT_EQ(closed[0].field("to_upstream"), "1");
    EXPECT_EQ(closed[0].field("to_page"), "1");  // the echo: the large message is a read error, never taken
  }
  {
    // The media server refuses the handshake.
    Page page;
    // The status reaches the page but no body does, unlike the refusals of a direct upstream
    // above.
    EXPECT_TRUE(page.open(rig.at(), rig.base(s.key) + "/rtc?access_token=lk_forged"));
    EXPECT_EQ(page.refusal.result_int(), 401u);
    EXPECT_EQ(page.refusal.body(), "");
    const auto recs = logs->with_message("relay.observe kind=ws_refused pinned=true");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].field("status"), "401");
  }
  for (const auto& r : logs->records()) {
    for (const auto& f : r.fields) {
      EXPECT_EQ(base::log::value_text(f.value).find(token), std::string::npos) << r.message;
    }
  }
  // A new registration leaves the old key without a session.
  const auto next = rig.relay().register_session(*RelayUpstream::pinned(origin(), *client_));
  // The rig's relay now knows only the new session: the old key gives 404, while the bare root of
  // the new one reaches the health check and gives 200.
  EXPECT_EQ(status_line(exchange(rig.at(), request("GET", rig.base(s.key)))), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(exchange(rig.at(), request("GET", rig.base(next.key)))), "HTTP/1.1 200 OK");
}

TEST_F(PinnedRelay, ADialThatDoesNotFinishInTimeIs504) {
  // The TCP connection is taken and read, but the TLS handshake never answered.
  std::atomic<bool> done{false};
  ScriptServer silent([&done](tcp::socket& s) {
    char b[512];
    boost::system::error_code ec;
    // Non-blocking, so that the loop gets to look at done. A blocking read would stay in the call
    // for as long as the relay kept the connection open.
    s.non_blocking(true, ec);
    while (!done) {
      s.read_some(asio::buffer(b), ec);
      // would_block only means that nothing has come yet. Any other error, the end of the stream
      // included, means that the relay has given up the dial.
      if (ec && ec != asio::error::would_block) break;
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::uint16_t silent_port = silent.at().port();
  RelayRig rig;
  ClientDrop drop{client_};
  auto logs = base::log::Capture::install();
  // The pin is there and only the port differs, so the dial fails by its 1.5 s limit and for no
  // other reason.
  const auto s = rig.relay().register_session(
      *RelayUpstream::pinned("https://localhost:" + std::to_string(silent_port), make_client(true, silent_port)));
  {
    Page page;
    EXPECT_TRUE(page.open(rig.at(), rig.base(s.key) + "/rtc/v1?access_token=t"));
    EXPECT_EQ(page.refusal.result_int(), 504u);
    EXPECT_EQ(page.refusal.body(), "");
    EXPECT_EQ(page.refusal[boost::beast::http::field::access_control_allow_origin], kOrigin);
  }
  // Ends the script's loop before the server's destructor joins its thread.
  done = true;
  const auto recs = logs->with_message("relay.observe kind=ws_refused pinned=true");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].field("status"), "504");
  EXPECT_EQ(recs[0].field("route"), "/rtc/v1");
}

// --- chromium as the page ---

const std::filesystem::path kPeerDir = std::filesystem::path(BRINDLE_SOURCE_DIR) / "tests" / "ws_peer";

// The page's view through the relay, as tests/ws_peer/relay_page.js prints it.
std::string browse(const RelayRig& rig, const std::string& key, const std::string& token, bool hello) {
  // Runs the page script to its end and returns what it printed. The output goes through a file in
  // a directory of its own, because std::system gives back only a status. The file is read before
  // the directory is removed.
  const auto dir = net::testing::temp_dir("relay-page");
  const auto out = dir / "seen.json";
  const std::string base = "http://127.0.0.1:" + std::to_string(rig.at().port()) + rig.base(key);
  const std::string cmd = "node " + (kPeerDir / "relay_page.js").string() + " " + kOrigin + " " + base + " " + token +
                          " " + (hello ? "1" : "0") + " > " + out.string();
  const int rc = std::system(cmd.c_str());
  auto seen = net::testing::read_file(out);
  std::filesystem::remove_all(dir);
  // A failed run returns a text that holds none of the pieces the tests look for, so they fail and
  // print the status.
  return rc == 0 ? seen : "failed: " + std::to_string(rc);
}

// True when something the browser tests need is absent: node on the PATH, an executable
// /usr/bin/chromium, or either of the two node modules beside the page script.
bool browser_missing() {
  return std::system("command -v node >/dev/null 2>&1 && test -x /usr/bin/chromium") != 0 ||
         !std::filesystem::exists(kPeerDir / "node_modules" / "playwright-core") ||
         !std::filesystem::exists(kPeerDir / "node_modules" / "ws");
}

TEST_F(PinnedRelay, ChromiumReachesTheMediaServer) {
  if (browser_missing()) BRINDLE_PEER_MISSING("node, chromium or tests/ws_peer/node_modules");
  RelayRig rig;
  ClientDrop drop{client_};
  const std::string token = inst_->guilds().media().issue("localhost");
  const auto s = rig.relay().register_session(*RelayUpstream::pinned(origin(), *client_));
  auto logs = base::log::Capture::install();
  const std::string seen = browse(rig, s.key, token, false);
  // The pieces are looked for one by one, so their order in the output doesn't matter. The
  // accented text shows that UTF-8 survives the way there and back, and 4004 that the close code
  // does.
  for (const char* want : {R"("validate":{"status":200,"body":"success"})", R"("open":true)",
                           R"("text":{"text":"text é"})", R"("second":{"text":"second"})",
                           R"("close":{"close":4004,"clean":true})"}) {
    EXPECT_NE(seen.find(want), std::string::npos) << want << " not in " << seen;
  }
  EXPECT_EQ(inst_->guilds().media().received("localhost"), (std::vector<std::string>{"text é", "second"}));
  const std::string closing = "relay.observe kind=ws_closed";
  for (int i = 0; i < 300 && logs->with_message(closing).empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto closed = logs->with_message(closing);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].field("to_upstream"), "2");
  EXPECT_EQ(closed[0].field("to_page"), "2");
  EXPECT_EQ(closed[0].field("pinned"), "true");
}

TEST(RelayBrowser, ChromiumReachesANodeWsUpstream) {
  if (browser_missing()) BRINDLE_PEER_MISSING("node, chromium or tests/ws_peer/node_modules");
  const auto dir = net::testing::temp_dir("relay-node");
  const auto log = dir / "node.log";
  const auto port = net::testing::free_port();
  net::testing::Child node({"node", (kPeerDir / "plain.js").string(), "server", std::to_string(port), log.string()});
  // The child needs time to start listening. Without the wait the first dial could be refused and
  // the test would fail for a reason that isn't the relay's.
  ASSERT_TRUE(net::testing::wait_for_port(port));
  RelayRig rig;
  const auto s = rig.relay().register_session(direct({ip::make_address("127.0.0.1"), port}));
  auto logs = base::log::Capture::install();
  const std::string seen = browse(rig, s.key, "t", true);
  for (const char* want : {R"("open":true)", R"("hello":{"text":"hello"})", R"("text":{"text":"text é"})",
                           R"("close":{"close":4004,"clean":true})"}) {
    EXPECT_NE(seen.find(want), std::string::npos) << want << " not in " << seen;
  }
  // The page's close reached the upstream with its code and reason.
  bool closed_there = false;
  // The node process writes its log in its own time, after the browser has finished, so the file
  // is read again and again for about 3 s. The line must hold both the code and the reason.
  for (int i = 0; i < 300 && !closed_there; ++i) {
    closed_there = net::testing::read_file(log).find("closed 4004 page done") != std::string::npos;
    if (!closed_there) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed_there) << net::testing::read_file(log);
  const std::string closing = "relay.observe kind=ws_closed";
  for (int i = 0; i < 300 && logs->with_message(closing).empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto closed = logs->with_message(closing);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].field("to_upstream"), "2");
  // One more than in the test against the instance: with the hello flag set, the page also expects
  // a "hello" message.
  EXPECT_EQ(closed[0].field("to_page"), "3");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core::relay
