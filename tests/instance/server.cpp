/*
 * Runs an HTTPS and websocket server inside the process, with answers from handlers on a router
 * and misbehaviour scripted by fault rules. A connection is one coroutine that loops over
 * requests: read the head, pick body limit and fault by path, read the body, record, apply the
 * fault, then forward, upgrade or answer. An upgrade leaves that loop: the stream moves into a
 * session whose queue other threads fill and whose writer coroutine empties it while the handler
 * reads. One mutex guards the traffic record. The router has no lock, so register its routes
 * before requests are served.
 */
#include "instance/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "instance/json.hpp"

#include <array>

#include <openssl/sha.h>

namespace instance {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// With this token an await yields its error code in a tuple instead of throwing, so the coroutines
// below branch on a failed read or write.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The receive buffer of a connection whose body is read at a set pace.
constexpr int kPacedWindow = 64 * 1024;

namespace {

// Folds ASCII letters alone, by adding 32 ('H' is 72, 'h' is 104), so the result does not depend
// on the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The body moves into the request.
Request to_request(http::request<http::string_body>& r) {
  Request out;
  out.method = r.method();
  out.method_text = std::string(r.method_string());
  out.target = std::string(r.target());
  // "/a?x=1" gives path "/a" and query "x=1". Without a "?" the search yields npos, so substr
  // takes the whole target and the query stays empty.
  const auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  for (const auto& f : r) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  out.body = std::move(r.body());
  return out;
}

// What the server answers a request that could not be read.
std::optional<ParseRefusal> refusal_for(const beast::error_code& ec) {
  // Both limits belong to the same error category as the parse errors below, so they have to be
  // tested first or they would be answered with 400.
  if (ec == http::error::body_limit) return ParseRefusal{413, "payload_too_large"};
  if (ec == http::error::header_limit) return ParseRefusal{431, "headers_too_large"};
  // Comparing categories picks out the HTTP parser's errors. Socket, TLS and timeout errors have
  // other categories and give nothing, and the caller then closes without an answer.
  if (ec.category() == beast::error_code(http::error::bad_target).category()) {
    // end_of_stream and a partial message are not the peer's fault to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    return ParseRefusal{400, "bad_request"};
  }
  return std::nullopt;
}

// The 11 is HTTP/1.1. prepare_payload() derives Content-Length from the body, so it must run after
// the body is set.
http::response<http::string_body> to_beast(const Response& r, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  res.body() = r.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// The request's head as the upstream gets it: the target there, its own
// Host, and for a plain request one exchange on the connection.
std::string forward_head(const Request& r, const Upstream& to, bool upgrade) {
  std::string head = r.method_text + " " + to.target + " HTTP/1.1\r\n";
  for (const auto& h : r.headers) {
    // These three are written anew or dropped: Host names the upstream, and the body is already
    // decoded, so a chunked body of 5 bytes goes on with "Content-Length: 5".
    if (iequals(h.name, "Host") || iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding")) continue;
    // An upgrade keeps its Connection header, without which the upstream would not switch
    // protocols. A plain request gets "Connection: close" below instead.
    if (!upgrade && (iequals(h.name, "Connection") || iequals(h.name, "Keep-Alive"))) continue;
    head += h.name + ": " + h.value + "\r\n";
  }
  head += "Host: " + to.at.address().to_string() + ":" + std::to_string(to.at.port()) + "\r\n";
  if (!upgrade) head += "Connection: close\r\n";
  if (!r.body.empty()) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  return head + "\r\n" + r.body;
}

// Copies one direction until a read or write fails. The buffer lives in the coroutine's frame, so
// it stays valid while the transfers are suspended.
template <class From, class To>
asio::awaitable<void> pipe(From& from, To& to) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    // Looked at before the read error, so bytes that arrive together with the end are still passed
    // on.
    if (n > 0) {
      if (auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple); wec) co_return;
    }
    if (rec) co_return;
  }
}

// Passes a request on to its upstream and its answer back: a plain request
// answered once (true: the client's connection goes on), an upgrade piped
// both ways until either side ends (false).
asio::awaitable<bool> forward_request(TlsStream& stream, beast::flat_buffer& buffer, const Request& req,
                                      const Upstream& to, bool upgrade, bool keep_alive) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket up(co_await asio::this_coro::executor);
  // A failed connect costs the client a 502 but not its connection: a plain request can be
  // followed by another one.
  if (auto [ec] = co_await up.async_connect(to.at, kTuple); ec) {
    auto res = to_beast(error_response(502, "bad_gateway", "the upstream is unreachable"), keep_alive);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    co_return !wec && keep_alive;
  }
  beast::error_code ignored;
  up.set_option(tcp::no_delay(true), ignored);
  // asio::buffer() refers to this string without copying it, so it must stay alive until the write
  // completes.
  const std::string head = forward_head(req, to, upgrade);
  if (auto [ec, n] = co_await asio::async_write(up, asio::buffer(head), kTuple); ec) co_return false;
  if (!upgrade) {
    beast::flat_buffer from_up;
    http::response<http::string_body> res;
    if (auto [ec, n] = co_await http::async_read(up, from_up, res, kTuple); ec) {
      auto bad = to_beast(error_response(502, "bad_gateway", "the upstream did not answer"), keep_alive);
      auto [wec, wn] = co_await http::async_write(stream, bad, kTuple);
      co_return !wec && keep_alive;
    }
    // The upstream was asked to close, and its answer says so; the client's connection has its own
    // keep-alive. The length is set again because the body was read whole, whatever framing it
    // came in.
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    co_return !wec && keep_alive;
  }
  // What the client sent past the head already sits in the buffer.
  if (buffer.size() > 0) {
    // The pipes read from the stream and not from this buffer, so these bytes have to go out
    // before the pipes start or the upstream would miss them.
    if (auto [ec, n] = co_await asio::async_write(up, buffer.data(), kTuple); ec) co_return false;
    buffer.consume(buffer.size());
  }
  // A websocket may be quiet for longer than the idle limit set for reading a request.
  beast::get_lowest_layer(stream).expires_never();
  // The first pipe to end cancels the other, and the await returns once both are done, so neither
  // still uses the sockets when they are closed.
  co_await (pipe(stream, up) || pipe(up, stream));
  up.shutdown(tcp::socket::shutdown_both, ignored);
  up.close(ignored);
  // Bounds the TLS goodbye, which otherwise waits for a peer that may not answer.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
  co_return false;
}

}  // namespace

// --- Request, ApiError --------------------------------------------------------

const std::string* Request::header(std::string_view name) const {
  // The pointer leads into this request's header list and is good only while that list is
  // unchanged.
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

// A header sent twice counts 2 here, while header() shows just the first value.
std::size_t Request::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += iequals(h.name, name) ? 1 : 0;
  return n;
}

// An unset optional leaves its key out altogether; an error with nothing but a code encodes with
// the single key "error".
std::string ApiError::encode() const {
  json::Object o;
  o.str("error", error);
  if (detail) o.str("detail", *detail);
  if (device_name) o.str("device_name", *device_name);
  if (created_at) o.num("created_at", *created_at);
  if (retry_after_s) o.unum("retry_after_s", *retry_after_s);
  return o.done();
}

Response error_response(unsigned status, const ApiError& e) { return Response::json(status, e.encode()); }

Response error_response(unsigned status, std::string_view code, std::optional<std::string> detail) {
  return error_response(status, ApiError{std::string(code), std::move(detail), {}, {}, {}});
}

// OpenSSL's, which uses the processor's SHA instructions: uploads of many
// megabytes are hashed as fast as they are read.
std::string sha256_hex(std::string_view bytes) {
  // 32 digest bytes become 64 characters, high half first: 0x3f gives "3" and then "f". The bytes
  // are unsigned so that the shift yields an index from 0 to 15.
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// --- Router -------------------------------------------------------------------

void Router::http(std::string prefix, HttpHandler handler) { http_.emplace_back(std::move(prefix), std::move(handler)); }

// Matched on the exact path, unlike the prefix lists. Registering a path again replaces its
// handler and precheck.
void Router::websocket(std::string path, WsHandler handler, WsPrecheck precheck) {
  ws_[std::move(path)] = WsRoute{std::move(handler), std::move(precheck)};
}

void Router::forward(std::string prefix, Forwarder forwarder) {
  forward_.emplace_back(std::move(prefix), std::move(forwarder));
}

// The first prefix added wins, not the longest: with "/a/" added before "/a/b/", the second is not
// reached. The pointer leads into the vector, so a later forward() may invalidate it.
const Router::Forwarder* Router::find_forward(std::string_view path) const {
  for (const auto& [prefix, f] : forward_) {
    if (path.starts_with(prefix)) return &f;
  }
  return nullptr;
}

void Router::body_limit(std::string prefix, std::size_t limit) { body_limits_.emplace_back(std::move(prefix), limit); }

// First match in the order added, as for forwards. The limit found may also be lower than the
// fallback.
std::size_t Router::body_limit_for(std::string_view path, std::size_t fallback) const {
  for (const auto& [prefix, limit] : body_limits_) {
    if (path.starts_with(prefix)) return limit;
  }
  return fallback;
}

// The bound to read a head under, before its path is known. It starts from the fallback, so it is
// at least as large as whatever body_limit_for() returns for the same fallback.
std::size_t Router::largest_body_limit(std::size_t fallback) const {
  for (const auto& [prefix, limit] : body_limits_) fallback = std::max(fallback, limit);
  return fallback;
}

const HttpHandler* Router::find_http(std::string_view path) const {
  const HttpHandler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [prefix, h] : http_) {
    // "/files/" matches "/files/x" and also "/files". The size test keeps "/" out of the second
    // case, where its trimmed form would be empty.
    const bool match = path.starts_with(prefix) ||
                       (prefix.size() > 1 && prefix.back() == '/' && path == std::string_view(prefix).substr(0, prefix.size() - 1));
    // The strict comparison keeps the earlier of two equal prefixes; the test for no match yet
    // lets an empty prefix serve as a catch-all.
    if (match && (!best || prefix.size() > best_len)) {
      best = &h;
      best_len = prefix.size();
    }
  }
  return best;
}

const Router::WsRoute* Router::find_websocket(std::string_view path) const {
  const auto it = ws_.find(path);
  return it == ws_.end() ? nullptr : &it->second;
}

// --- WsSession ----------------------------------------------------------------

struct WsSession::Impl {
  // The timer takes its executor from the stream, so `ws` has to stay declared before `wake`.
  explicit Impl(TlsStream s) : ws(std::move(s)), wake(ws.get_executor()) {}

  // For Text, `text` is the message; for Close it is the reason, sent with `code`. Drop uses
  // neither.
  struct Item {
    enum class Kind { Text, Close, Drop } kind = Kind::Text;
    std::string text;
    std::uint16_t code = 0;
  };

  websocket::stream<TlsStream> ws;
  asio::steady_timer wake;
  std::mutex mu;  // the queue: filled from any thread, in the order asked
  std::deque<Item> queue;
  beast::flat_buffer read_buffer;
  // Set by read() when a close frame ended the websocket; stays empty when the connection merely
  // broke.
  std::optional<std::uint16_t> peer_code;
  bool finished = false;
};

WsSession::WsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsSession::~WsSession() = default;

// shared_from_this() needs a shared_ptr that already owns the session, so this cannot move into
// the constructor.
void WsSession::start_writer() {
  asio::co_spawn(impl_->ws.get_executor(), [self = shared_from_this()] { return self->writer(); }, asio::detached);
}

// The writer looks at the queue before this flag, so messages already queued still go out first,
// unless the session is stalled or a write fails.
void WsSession::finish() {
  impl_->finished = true;
  wake();
}

void WsSession::wake() { impl_->wake.cancel(); }

asio::awaitable<void> WsSession::writer() {
  // Keeps the session alive while the writer is suspended, even after the handler has let go of
  // it.
  auto self = shared_from_this();
  Impl& s = *impl_;
  for (;;) {
    // Every wake is posted to this thread, so none can fall between the
    // look at the queue and the wait.
    std::optional<Impl::Item> next;
    for (;;) {
      {
        // Held just for the look and the pop, not across an await, so send() on another thread
        // does not wait for the network.
        std::lock_guard lock(s.mu);
        if (!stalled_ && !s.queue.empty()) {
          next.emplace(std::move(s.queue.front()));
          s.queue.pop_front();
        }
      }
      if (next || s.finished) break;
      // The timer does not run out by itself: wake() cancels it, and the loop then looks at the
      // queue and the flags again.
      s.wake.expires_at(asio::steady_timer::time_point::max());
      co_await s.wake.async_wait(kTuple);
    }
    if (!next) co_return;  // finished
    Impl::Item& item = *next;
    if (item.kind == Impl::Item::Kind::Text) {
      s.ws.text(true);
      // A websocket stream allows one write at a time; with this coroutine as the sole writer, the
      // next item is not taken until this write is done.
      auto [ec, n] = co_await s.ws.async_write(asio::buffer(item.text), kTuple);
      if (ec) co_return;
    } else if (item.kind == Impl::Item::Kind::Close) {
      // Set before the frame goes out, so closed() turns true as the close begins. The writer
      // returns afterwards, and anything queued behind the close is not sent.
      closed_ = true;
      websocket::close_reason reason(static_cast<websocket::close_code>(item.code), item.text);
      co_await s.ws.async_close(reason, kTuple);
      co_return;
    } else {
      closed_ = true;
      beast::error_code ignored;
      // Acts on the TCP socket beneath TLS and the websocket, so the peer gets neither a close
      // frame nor a TLS goodbye. A read() in progress fails too.
      beast::get_lowest_layer(s.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(s.ws).socket().close(ignored);
      co_return;
    }
  }
}

asio::awaitable<std::optional<std::string>> WsSession::read() {
  Impl& s = *impl_;
  for (;;) {
    // async_read appends to the buffer, so the previous message has to be cleared first.
    s.read_buffer.clear();
    auto [ec, n] = co_await s.ws.async_read(s.read_buffer, kTuple);
    if (ec) {
      if (ec == websocket::error::closed) s.peer_code = s.ws.reason().code;
      co_return std::nullopt;
    }
    // Binary messages are skipped, and the wait goes on for the next text message.
    if (!s.ws.got_text()) continue;
    co_return beast::buffers_to_string(s.read_buffer.data());
  }
}

// Queued at once, from whatever thread: frames go out in the order they
// were asked for (a post per frame would let one asked for on the
// connection's thread overtake one another thread asked for first, and the
// other way round).
void WsSession::enqueue(bool close, std::string text, std::uint16_t code) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back({close ? Impl::Item::Kind::Close : Impl::Item::Kind::Text, std::move(text), code});
  }
  // The timer may not be touched from other threads, so the wake runs on the connection's
  // executor. The item is already queued by then, and the captured pointer keeps the session alive
  // until it has run.
  asio::post(impl_->ws.get_executor(), [self = shared_from_this()] { self->wake(); });
}

void WsSession::send(std::string text) { enqueue(false, std::move(text), 0); }

void WsSession::close(std::uint16_t code, std::string reason) {
  enqueue(true, std::move(reason), code);
}

void WsSession::drop() {
  asio::post(impl_->ws.get_executor(), [self = shared_from_this()] {
    {
      // Ahead of anything queued: the connection just breaks.
      std::lock_guard lock(self->impl_->mu);
      self->impl_->queue.push_front({Impl::Item::Kind::Drop, {}, 0});
    }
    // A stalled writer passes over the queue, so the stall has to be lifted for the drop to be
    // taken.
    self->stalled_ = false;
    self->wake();
  });
}

void WsSession::stall() {
  asio::post(impl_->ws.get_executor(), [self = shared_from_this()] {
    // Takes effect before the next item; a write under way still completes. Queued items stay
    // where they are, and only drop() lifts the stall.
    self->stalled_ = true;
    self->wake();
  });
}

std::optional<std::uint16_t> WsSession::peer_close_code() const { return impl_->peer_code; }

// --- Traffic ------------------------------------------------------------------

Fault Fault::error(std::string path, unsigned status, std::string_view code, std::optional<std::string> detail) {
  Fault f;
  f.path = std::move(path);
  f.status = status;
  // Encoded once here, so the rule carries finished JSON, which fits the default content type.
  // With `times` unset it applies until the faults are cleared.
  f.body = ApiError{std::string(code), std::move(detail), {}, {}, {}}.encode();
  return f;
}

Fault Fault::bare_status(std::string path, unsigned status) {
  Fault f;
  f.path = std::move(path);
  f.status = status;
  f.content_type.clear();
  return f;
}

// The counts cover all requests since the last reset(), while the log is bounded: request 1001
// pushes out the first, yet both still count.
void Traffic::record(const Request& r) {
  std::lock_guard lock(mu_);
  ++by_path_[r.path];
  ++by_method_path_[r.method_text + " " + r.path];
  constexpr std::size_t kLoggedBody = 1024 * 1024;
  log_.push_back({r.method_text, r.path, r.headers, r.body.substr(0, kLoggedBody), r.query});
  if (log_.size() > 1000) log_.pop_front();
}

std::size_t Traffic::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  const auto it = by_path_.find(path);
  return it == by_path_.end() ? 0 : it->second;
}

std::size_t Traffic::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  // Has to build the same key as record(): method, one space, path, as in "GET /x".
  const auto it = by_method_path_.find(std::string(method) + " " + std::string(path));
  return it == by_method_path_.end() ? 0 : it->second;
}

std::vector<Traffic::Seen> Traffic::log() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

// Searches from the newest back and returns a copy. A request that has left the log is not found,
// although count() still includes it.
std::optional<Traffic::Seen> Traffic::last(std::string_view path) const {
  std::lock_guard lock(mu_);
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->path == path) return *it;
  }
  return std::nullopt;
}

// Leaves the fault rules and the held requests alone; clear_faults() removes the rules.
void Traffic::reset() {
  std::lock_guard lock(mu_);
  by_path_.clear();
  by_method_path_.clear();
  log_.clear();
}

void Traffic::add_fault(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

// A request that already took a rule works on its own copy and goes on with it; one held by a
// `hold` rule still needs release_held().
void Traffic::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  stall_accepts_ = 0;
}

std::optional<Fault> Traffic::take_fault(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->path != path || (!it->method.empty() && it->method != method)) continue;
    // Copied first, because the erase below would destroy the rule. With `times` at 2, the first
    // match leaves 1, the second reaches 0 and removes it, and a third request falls through to
    // later rules.
    Fault f = *it;
    if (it->times && --*it->times <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Each held request waits for this number to differ from the one it saw on arrival, so a release
// frees those waiting now and not those that come later.
void Traffic::release_held() {
  std::lock_guard lock(mu_);
  ++held_generation_;
}

std::uint64_t Traffic::held_generation() const {
  std::lock_guard lock(mu_);
  return held_generation_;
}

std::size_t Traffic::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// Goes through a signed type so that -1 subtracts. Each +1 needs its -1 on every way out of the
// wait, or held() stays too high.
void Traffic::count_held(int delta) {
  std::lock_guard lock(mu_);
  held_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(held_) + delta);
}

void Traffic::stall_accepts(int n) {
  std::lock_guard lock(mu_);
  stall_accepts_ = n;
}

bool Traffic::take_stall_accept() {
  std::lock_guard lock(mu_);
  if (stall_accepts_ <= 0) return false;
  --stall_accepts_;
  return true;
}

// --- Server -------------------------------------------------------------------

Server::Server(asio::io_context& io, asio::ssl::context& tls, const Router& router, Traffic& traffic,
               ServerLimits limits)
    : io_(io), tls_(tls), router_(router), traffic_(traffic), limits_(limits), acceptor_(io), forever_(io) {}

// The calls without an error code throw, so a port already in use surfaces here. With port 0 the
// system picks one, and the return value is how the caller learns it.
std::uint16_t Server::listen(std::uint16_t port) {
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  // Armed before the first connection can wait on it: a timer with no expiry set would complete
  // the wait at once.
  forever_.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(io_, accept_loop(), asio::detached);
  return acceptor_.local_endpoint().port();
}

// Closing the acceptor ends the accept loop and is also what requests on a `hold` fault look for.
// Cancelling the timer wakes the stalled ones, which then return.
void Server::shutdown() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  forever_.cancel();
  for (auto& s : held_) s.close(ignored);
  held_.clear();
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) {
      // A closed acceptor means shutdown; other errors concern a single connection attempt, and
      // accepting goes on.
      if (!acceptor_.is_open()) co_return;
      continue;
    }
    // Decided after the accept, so the client's TCP connect succeeds and its handshake then gets
    // no reply. The socket is kept because destroying it would close the connection.
    if (traffic_.take_stall_accept()) {
      held_.push_back(std::move(socket));
      continue;
    }
    // An answer's head and body go out as separate records: without this,
    // Nagle holds the body until the client's delayed ACK.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io_, connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::connection(tcp::socket socket) {
  TlsStream stream(std::move(socket), tls_);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple); ec) co_return;
  // Outlives the loop's passes: bytes read past one request belong to the next one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.max_header));
    // The route's own limit is known only once the head is read.
    parser.body_limit(router_.largest_body_limit(limits_.max_body));
    // One deadline for this request's head and body, not renewed by each read, so a paced body has
    // to fit into it as well.
    beast::get_lowest_layer(stream).expires_after(limits_.idle);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    // A client that closes between two requests also lands here, and gets no answer.
    if (hec) {
      if (auto refusal = refusal_for(hec)) {
        auto res = to_beast(error_response(refusal->status, refusal->code), false);
        co_await http::async_write(stream, res, kTuple);
      }
      break;
    }
    const std::string_view target = parser.get().target();
    const std::string path(target.substr(0, target.find('?')));
    const std::size_t body_limit = router_.body_limit_for(path, limits_.max_body);
    // From here the route's limit holds, and a chunked body that outgrows it ends in a 413 by way
    // of refusal_for(). A declared length was checked under the looser limit, so it is compared
    // again: 2 MiB may pass a largest limit of 64 MiB and still be refused on a 1 MiB route.
    parser.body_limit(body_limit);
    if (const auto cl = parser.content_length(); cl && *cl > body_limit) {
      auto res = to_beast(error_response(413, "payload_too_large"), false);
      co_await http::async_write(stream, res, kTuple);
      break;
    }
    // Taken once the head is read, because a rule may govern how the body is read. A request
    // refused above does not use up a rule; one whose body then fails does.
    const auto fault = traffic_.take_fault(std::string(parser.get().method_string()), path);
    const bool paced = fault && (fault->body_rate || fault->stall_after_body || fault->drop_after_body);
    beast::error_code rec;
    if (!paced) {
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      rec = ec;
    } else {
      // A slow link has a small window: without this the kernel's own
      // buffer takes the whole body at once, and a client's later reset
      // finds it already here however slowly it is read.
      beast::error_code bec;
      beast::get_lowest_layer(stream).socket().set_option(asio::socket_base::receive_buffer_size(kPacedWindow), bec);
      const auto start = std::chrono::steady_clock::now();
      while (!parser.is_done()) {
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
        if (ec) {
          rec = ec;
          break;
        }
        // Counts decoded body bytes, without the head or chunk framing.
        const std::uint64_t got = parser.get().body().size();
        const bool stall = fault->stall_after_body && got >= *fault->stall_after_body;
        if (stall || (fault->drop_after_body && got >= *fault->drop_after_body)) {
          // Recorded as far as it came. If both thresholds are reached, the stall wins; returning
          // destroys the stream, which ends the connection without a TLS goodbye.
          auto partial = parser.release();
          traffic_.record(to_request(partial));
          if (stall) co_await forever_.async_wait(kTuple);
          co_return;
        }
        if (fault->body_rate && *fault->body_rate > 0) {
          // Measured from the start, so delays do not add up: 50,000 bytes at 10,000 a second are
          // due 5 s after it. A due time already past lets the wait end at once.
          const auto due = start + std::chrono::microseconds(got * 1'000'000 / *fault->body_rate);
          asio::steady_timer t(io_, due);
          co_await t.async_wait(kTuple);
        }
      }
    }
    if (rec) {
      if (auto refusal = refusal_for(rec)) {
        auto res = to_beast(error_response(refusal->status, refusal->code), false);
        co_await http::async_write(stream, res, kTuple);
      }
      break;
    }
    // Both are read before release() moves the message out of the parser.
    const bool keep_alive = parser.get().keep_alive();
    const bool upgrade = websocket::is_upgrade(parser.get());
    auto message = parser.release();
    Request req = to_request(message);
    // Recorded before the faults below, so requests that are held, stalled or dropped also show up
    // in the counts and the log.
    traffic_.record(req);

    if (fault && fault->hold) {
      // Read before the request is counted as held: whoever sees it in held() and then releases is
      // sure to change the number this loop compares.
      const auto held = traffic_.held_generation();
      traffic_.count_held(1);
      while (traffic_.held_generation() == held) {
        // Polls every 5 ms, since a release only changes a number and wakes no timer.
        asio::steady_timer t(io_, std::chrono::milliseconds(5));
        co_await t.async_wait(kTuple);
        if (!acceptor_.is_open()) {
          traffic_.count_held(-1);
          co_return;
        }
      }
      traffic_.count_held(-1);
    }
    if (fault && fault->delay.count() > 0) {
      asio::steady_timer t(io_, fault->delay);
      co_await t.async_wait(kTuple);
    }
    if (fault && fault->stall) {
      co_await forever_.async_wait(kTuple);
      co_return;
    }
    // No HTTP answer, but the TLS goodbye below the loop is still made.
    if (fault && fault->drop) break;

    // A status fault outranks forwarding. A forwarder that names no upstream leaves the request to
    // the handlers here.
    if (const auto* fwd = router_.find_forward(req.path); fwd && !(fault && fault->status)) {
      if (auto to = (*fwd)(req)) {
        const bool go_on = co_await forward_request(stream, buffer, req, *to, upgrade, keep_alive);
        if (upgrade) co_return;
        if (!go_on) break;
        continue;
      }
    }
    Response res;
    // Tested before the upgrade, so a websocket request can be given a plain HTTP error too.
    if (fault && fault->status) {
      res = Response{*fault->status, fault->body ? fault->content_type : std::string{}, fault->body.value_or("")};
    } else if (upgrade) {
      const auto* route = router_.find_websocket(req.path);
      std::optional<Response> refused;
      if (!route) {
        refused = error_response(404, "not_found");
      } else if (route->precheck) {
        refused = route->precheck(req);
      }
      if (!refused) {
        // The websocket's own timeout takes over below, and Beast wants the stream's timer off for
        // that.
        beast::get_lowest_layer(stream).expires_never();
        // The stream is moved away here, so the paths from this point return; a break would reach
        // the shutdown below with a moved-from stream.
        auto impl = std::make_unique<WsSession::Impl>(std::move(stream));
        impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        impl->ws.read_message_max(1024 * 1024);
        // The upgrade request has already been read, so it is handed over. Its headers are still
        // in place: to_request() copied them and moved only the body.
        if (auto [aec] = co_await impl->ws.async_accept(message, kTuple); aec) co_return;
        auto session = std::make_shared<WsSession>(std::move(impl));
        session->start_writer();
        try {
          auto run = route->handler(session, std::move(req));
          co_await std::move(run);
        } catch (const std::exception&) {
          // A handler fault ends this websocket only.
        }
        session->finish();
        co_return;
      }
      res = std::move(*refused);
    } else if (const auto* h = router_.find_http(req.path)) {
      try {
        // A handler that throws costs this request a 500 with the exception's text as detail; the
        // connection can go on.
        res = (*h)(req);
      } catch (const std::exception& e) {
        res = error_response(500, "internal", std::string(e.what()));
      }
    } else {
      res = error_response(404, "not_found");
    }
    auto out = to_beast(res, keep_alive);
    if (auto [wec, wn] = co_await http::async_write(stream, out, kTuple); wec) co_return;
    if (!keep_alive) break;
  }
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

std::variant<Request, ParseRefusal, std::monostate> parse_request(std::string_view bytes, const ServerLimits& limits) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header));
  parser.body_limit(limits.max_body);
  // Without this, put() stops after the head and leaves the body for a further call.
  parser.eager(true);
  beast::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    // The input ended inside the message: no refusal, but the empty result below. Empty input ends
    // there as well, since the loop does not run.
    if (ec == http::error::need_more) break;
    if (ec) break;
    // No progress without an error would otherwise repeat the same call forever.
    if (n == 0) break;
    used += n;
  }
  if (ec && ec != http::error::need_more) {
    if (auto r = refusal_for(ec)) return *r;
    // Errors that the server leaves unanswered still count as a refusal here, with the default
    // 400.
    return ParseRefusal{};
  }
  if (!parser.is_done()) return std::monostate{};
  auto message = parser.release();
  return to_request(message);
}

}  // namespace instance
