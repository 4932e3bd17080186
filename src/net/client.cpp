#include "net/client.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "net/config.hpp"
#include "net/guard.hpp"
#include "net/resolver.hpp"
#include "net/verifier.hpp"
#include "net/transport.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace net::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Clock;
using detail::TlsStream;

constexpr std::string_view kTarget = "vellum_net";

// ---------------------------------------------------------------------------
// Time allowances

std::chrono::milliseconds time_for_body(std::uint64_t n) {
  constexpr std::uint64_t cap_ms = 1'200'000;
  const std::uint64_t scaled = n > std::numeric_limits<std::uint64_t>::max() / 1000
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : n * 1000;
  const std::uint64_t ms = std::min<std::uint64_t>(10'000 + std::min<std::uint64_t>(scaled / 65'536, cap_ms), cap_ms);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::chrono::seconds time_for_download(std::uint64_t n) {
  return std::chrono::seconds(30 + static_cast<std::int64_t>(std::min<std::uint64_t>(n / 131'072, 1170)));
}

bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// ---------------------------------------------------------------------------
// The connection pool

namespace detail {

struct PooledConn {
  std::unique_ptr<TlsStream> stream;
  beast::flat_buffer buffer;
  std::string key;
  Clock::time_point idle_since{};
  // The context the stream's operations run on.
  const asio::execution_context* home = nullptr;
};

const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// Idle connections per host, newest last. A timer closes those left unused
// for the idle limit; a connection the server has closed meanwhile (readable
// while idle: an EOF or a close notification) is dropped when taken.
struct Pool : std::enable_shared_from_this<Pool> {
  explicit Pool(const ClientLimits& l) : limits(l) {}

  // The newest connection made on `here`, else the newest one.
  std::unique_ptr<PooledConn> take(const std::string& key, const asio::execution_context* here) {
    std::vector<std::unique_ptr<PooledConn>> dropped;  // closed outside the lock
    std::unique_lock lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    std::unique_ptr<PooledConn> found;
    while (!list.empty() && !found) {
      auto pick = std::prev(list.end());
      for (auto i = list.rbegin(); i != list.rend(); ++i)
        if ((*i)->home == here) {
          pick = std::prev(i.base());
          break;
        }
      auto c = std::move(*pick);
      list.erase(pick);
      --count;
      if (now - c->idle_since < limits.idle && still_open(*c)) {
        found = std::move(c);
      } else {
        dropped.push_back(std::move(c));
      }
    }
    if (list.empty()) idle.erase(it);
    return found;
  }

  void put(std::unique_ptr<PooledConn> c) {
    std::unique_ptr<PooledConn> dropped;
    std::lock_guard lock(mu);
    auto& list = idle[c->key];
    if (list.size() >= limits.idle_per_host) {
      dropped = std::move(c);
      return;
    }
    c->idle_since = Clock::now();
    auto ex = c->stream->get_executor();
    list.push_back(std::move(c));
    ++count;
    arm_reaper(ex);
  }

  std::size_t size() const {
    std::lock_guard lock(mu);
    return count;
  }

 private:
  static bool still_open(PooledConn& c) {
    if (c.buffer.size() != 0 || c.stream->has_pending()) return false;
    pollfd p{};
    p.fd = beast::get_lowest_layer(*c.stream).socket().native_handle();
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
  }

  // Called with mu held.
  void arm_reaper(const asio::any_io_executor& ex) {
    if (reaper_armed) return;
    if (!reaper) reaper.emplace(ex);
    reaper_armed = true;
    reaper->expires_after(limits.idle);
    reaper->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->reap();
    });
  }

  void reap() {
    std::vector<std::unique_ptr<PooledConn>> dropped;
    std::lock_guard lock(mu);
    reaper_armed = false;
    const auto now = Clock::now();
    auto oldest = now;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      auto keep = std::partition(list.begin(), list.end(),
                                 [&](const auto& c) { return now - c->idle_since >= limits.idle; });
      for (auto k = list.begin(); k != keep; ++k) dropped.push_back(std::move(*k));
      count -= static_cast<std::size_t>(keep - list.begin());
      list.erase(list.begin(), keep);
      for (const auto& c : list) oldest = std::min(oldest, c->idle_since);
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
    if (count == 0) return;
    reaper_armed = true;
    reaper->expires_at(oldest + limits.idle);
    reaper->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->reap();
    });
  }

  ClientLimits limits;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<PooledConn>>> idle;
  std::size_t count = 0;
  std::optional<asio::steady_timer> reaper;
  bool reaper_armed = false;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Building

std::expected<NetClient, NetError> build_client(const NetConfig& config, const ClientLimits& limits) {
  auto tls = tls_client_config(config);
  if (!tls) return std::unexpected(std::move(tls.error()));
  auto st = std::make_shared<detail::ClientState>();
  st->tls = std::move(*tls);
  st->resolver = resolver::Resolver::create(config);
  st->limits = limits;
  st->pool = std::make_shared<detail::Pool>(limits);
  if (config.user_agent) {
    if (!valid_header_value(*config.user_agent))
      return std::unexpected(NetError::config("invalid user agent: not a valid header value"));
    st->user_agent = config.user_agent;
  }
  // An unusable client header is left out rather than failing the build.
  if (config.client_header && valid_header_value(*config.client_header)) st->client_header = config.client_header;
  return NetClient(std::move(st));
}

std::uint64_t NetClient::system_dns_lookups() const { return state_->resolver->system_dns_lookups(); }
std::size_t NetClient::idle_connections() const { return state_->pool->size(); }
const resolver::Resolver& NetClient::resolver() const { return *state_->resolver; }

// ---------------------------------------------------------------------------
// The URL check

std::expected<proto::url::Url, NetError> check_url(const NetClient& client, std::string_view text,
                                                   std::string_view scheme) {
  auto u = proto::url::parse(text);
  if (!u) return std::unexpected(NetError::invalid_url(proto::url::to_string(u.error())));
  if (u->scheme() != scheme) return std::unexpected(NetError::scheme(std::string(u->scheme()), std::string(scheme)));
  if (u->has_credentials()) return std::unexpected(NetError::invalid_url("credentials in URL"));
  const auto kind = u->host_kind();
  if (!kind || *kind == proto::url::HostKind::empty) return std::unexpected(NetError::invalid_url("no host"));
  if (*kind == proto::url::HostKind::ipv4 || *kind == proto::url::HostKind::ipv6) {
    const auto t = detail::target_of(*u);
    if (auto ok = guard::check_literal_address(*t.literal, client.resolver()); !ok)
      return std::unexpected(NetError::resolve(std::move(ok.error())));
  }
  return std::move(*u);
}

// ---------------------------------------------------------------------------
// One exchange on a pooled connection

namespace {

// The header fields wipe their storage: the Authorization value lives there.
using Request = http::request<http::vector_body<std::uint8_t>, http::basic_fields<base::WipingAllocator<char>>>;
using Parser = http::response_parser<http::vector_body<std::uint8_t>>;

struct Exchange {
  http::verb method;
  std::optional<base::SecretString> bearer;
  RequestBody body;
  std::optional<std::chrono::milliseconds> timeout;
  std::uint64_t limit = 0;
  BodySink* sink = nullptr;
};

std::optional<std::string> visible_content_type(const http::fields& f) {
  const auto it = f.find(http::field::content_type);
  if (it == f.end()) return std::nullopt;
  const auto v = it->value();
  const bool ok = std::all_of(v.begin(), v.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  if (!ok) return std::nullopt;
  return std::string(v);
}

Clock::time_point earliest(Clock::time_point a, Clock::time_point b) { return std::min(a, b); }

// A failure of the exchange after the connection is made.
NetError exchange_error(const boost::system::error_code& ec, std::uint64_t limit, bool in_body) {
  if (ec == http::error::body_limit) return NetError::too_large(limit);
  if (ec == beast::error::timeout) return NetError::timeout();
  if (!in_body) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      return NetError::http("connection closed before a response");
    if (ec.category() == http::make_error_code(http::error::bad_version).category())  // a malformed head
      return NetError::http("malformed response: " + ec.message());
    return detail::io_error(ec);
  }
  auto e = detail::io_error(ec);
  if (e.kind() == NetError::Kind::Http) return NetError::decode(std::string(e.text()));
  return e;
}

// A connection is pooled under the trust it was verified with: the host's
// pin at the time, else none (WebPKI). A pin recorded, changed or withdrawn
// since sends the next request over a new connection, verified anew.
std::string pool_key(const detail::ClientState& st, const detail::Target& t) {
  std::string key = t.host + ":" + std::to_string(t.effective_port());
  if (const auto& pins = st.tls->verifier().pins()) {
    if (auto pin = pins->get(t.host)) key.append("#").append(*pin);
  }
  return key;
}

// A TLS record's largest plaintext.
constexpr std::size_t kReadRoom = 16 * 1024;

asio::awaitable<std::expected<std::unique_ptr<detail::PooledConn>, NetError>> open_connection(
    const detail::ClientState& st, const detail::Target& t, std::string key, Clock::time_point send_deadline) {
  auto sock = co_await detail::connect_tcp(st, t, st.limits.connect, send_deadline);
  if (!sock) co_return std::unexpected(std::move(sock.error()));
  auto ex = co_await asio::this_coro::executor;
  auto stream = detail::make_tls_stream<TlsStream>(st, std::move(*sock), t, ex);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if (auto hs = co_await detail::handshake_within(**stream, send_deadline); !hs) co_return std::unexpected(hs.error());
  auto c = std::make_unique<detail::PooledConn>();
  // Beast reads at most the buffer's spare room (512 bytes when empty): room
  // for a whole TLS record lets one read take a record, not a slice of it.
  c->buffer.reserve(kReadRoom);
  c->stream = std::move(*stream);
  c->key = std::move(key);
  c->home = detail::context_of(ex);
  co_return c;
}

// Bodies from this length on are read without the parser.
constexpr std::size_t kDirectBodyFrom = 256 * 1024;

// The body's `length` bytes: those already buffered, then the rest read into
// place; `rearm` runs before every read (the deadline of the next piece). The
// stream ending early is a partial message, as the parser reports it.
template <class Stream, class Rearm>
asio::awaitable<std::expected<Bytes, boost::system::error_code>> read_body_direct(Stream& stream,
                                                                                  beast::flat_buffer& buffered,
                                                                                  std::size_t length, Rearm rearm) {
  Bytes body(length);
  const std::size_t have = std::min(length, buffered.size());
  asio::buffer_copy(asio::buffer(body.data(), have), buffered.data());
  buffered.consume(have);
  boost::system::error_code ec;
  if (have < length) {
    rearm();
    auto piece = [&rearm](const boost::system::error_code& e, std::size_t) -> std::size_t {
      if (e) return 0;
      rearm();
      return 65536;
    };
    co_await asio::async_read(stream, asio::buffer(body.data() + have, length - have), piece,
                              asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = http::error::partial_message;
  if (ec) co_return std::unexpected(ec);
  co_return body;
}

// The same into a sink, a room at a time.
template <class Stream, class Rearm>
asio::awaitable<boost::system::error_code> read_body_to_sink(Stream& stream, beast::flat_buffer& buffered,
                                                             std::uint64_t length, BodySink& sink, Rearm rearm) {
  std::uint64_t left = length;
  while (left > 0 && buffered.size() > 0) {
    const auto room = sink.room();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({room.size(), buffered.size(), left}));
    asio::buffer_copy(asio::buffer(room.data(), n), buffered.data());
    buffered.consume(n);
    left -= n;
    co_await sink.filled(n);
  }
  boost::system::error_code ec;
  auto piece = [&rearm](const boost::system::error_code& e, std::size_t) -> std::size_t {
    if (e) return 0;
    rearm();
    return 65536;
  };
  while (left > 0) {
    const auto room = sink.room();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), left));
    rearm();
    const std::size_t n = co_await asio::async_read(stream, asio::buffer(room.data(), want), piece,
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    left -= n;
    co_await sink.filled(n);
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = http::error::partial_message;
  co_return ec;
}

// Hands a body read whole to the sink.
asio::awaitable<void> feed(BodySink& sink, const Bytes& body) {
  std::size_t at = 0;
  while (at < body.size()) {
    const auto room = sink.room();
    const std::size_t n = std::min(room.size(), body.size() - at);
    std::memcpy(room.data(), body.data() + at, n);
    at += n;
    co_await sink.filled(n);
  }
}

asio::awaitable<detail::Slot<OutboundResponse>> exchange_on(std::shared_ptr<const detail::ClientState> st,
                                                            proto::url::Url url, Exchange x,
                                                            std::unique_ptr<detail::PooledConn> conn) {
  const auto& lim = st->limits;
  const auto start = Clock::now();
  const auto total = detail::deadline_after(x.timeout.value_or(lim.total));

  Request req;
  req.method(x.method);
  const auto t = detail::target_of(url);
  req.target(t.request_target);
  req.version(11);
  req.set(http::field::host, t.host_value);
  req.set(http::field::accept, "*/*");
  if (st->client_header) req.set("x-brindle-client", *st->client_header);
  if (st->user_agent) req.set(http::field::user_agent, *st->user_agent);
  if (x.bearer) {
    if (!valid_header_value(x.bearer->view()))
      co_return std::unexpected(NetError::http("invalid bearer token: not a valid header value"));
    base::SecretBytes value = base::SecretBytes::from_text("Bearer ");
    value.append(x.bearer->bytes().span());
    req.set(http::field::authorization, value.view());
    x.bearer.reset();
  }
  if (auto* j = std::get_if<JsonBody>(&x.body)) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(j->bytes);
  } else if (auto* r = std::get_if<RawBody>(&x.body)) {
    if (!valid_header_value(r->content_type))
      co_return std::unexpected(NetError::http("invalid content type: not a valid header value"));
    req.set(http::field::content_type, r->content_type);
    req.body() = std::move(r->bytes);
  }
  req.prepare_payload();
  const auto body_len = req.body().size();

  // With an allowance the sending (connection, request, answer head) has a
  // deadline of its own; without, only the total limit applies.
  auto send_deadline = total;
  if (x.timeout) {
    const auto allowance = lim.send_extra + time_for_body(body_len);
    send_deadline = earliest(total, start + allowance);
  }

  const auto key = pool_key(*st, t);
  if (!conn) {
    auto opened = co_await open_connection(*st, t, key, send_deadline);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    conn = std::move(*opened);
  }
  auto& stream = *conn->stream;
  auto& tcp = beast::get_lowest_layer(stream);
  boost::system::error_code ec;

  tcp.expires_at(send_deadline);
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(exchange_error(ec, x.limit, false));

  // The answer's head; interim 1xx answers are skipped (a 101 is final).
  std::optional<Parser> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->body_limit(x.limit);
    if (x.method == http::verb::head) parser->skip(true);
    co_await http::async_read_header(stream, conn->buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(exchange_error(ec, x.limit, false));
    const auto status = parser->get().result_int();
    if (status < 100 || status > 199 || status == 101) break;
  }
  OutboundResponse out;
  out.status = static_cast<std::uint16_t>(parser->get().result_int());
  out.content_type = visible_content_type(parser->get().base());

  // The body, under the total limit and, with an allowance, the whole-body
  // deadline of the declared length and the gap allowed between pieces.
  if (const auto cl = parser->content_length(); cl && *cl > x.limit) co_return std::unexpected(NetError::too_large(x.limit));
  auto body_deadline = total;
  if (x.timeout) {
    if (const auto cl = parser->content_length()) body_deadline = earliest(total, start + time_for_body(*cl));
  }
  BodySink* const sink = out.status >= 200 && out.status <= 299 ? x.sink : nullptr;
  auto rearm = [&] {
    auto dl = body_deadline;
    if (x.timeout) dl = earliest(dl, detail::deadline_after(lim.piece));
    tcp.expires_at(dl);
  };
  if (const auto cl = parser->content_length(); sink && cl && !parser->is_done() && !parser->chunked()) {
    const auto failed = co_await read_body_to_sink(stream, conn->buffer, *cl, *sink, rearm);
    tcp.expires_never();
    if (failed) co_return std::unexpected(exchange_error(failed, x.limit, true));
    const bool reusable = parser->get().keep_alive() && conn->buffer.size() == 0;
    if (reusable) st->pool->put(std::move(conn));
    co_return out;
  }
  // A large body of a known length is read straight into its place: one
  // read loop below the parser, instead of a parse step for every record.
  if (const auto cl = parser->content_length(); cl && *cl >= kDirectBodyFrom && !parser->is_done() &&
                                                !parser->chunked()) {
    auto direct = co_await read_body_direct(stream, conn->buffer, static_cast<std::size_t>(*cl), rearm);
    tcp.expires_never();
    if (!direct) co_return std::unexpected(exchange_error(direct.error(), x.limit, true));
    const bool reusable = parser->get().keep_alive() && out.status != 101 && conn->buffer.size() == 0;
    out.body = std::move(*direct);
    if (reusable) st->pool->put(std::move(conn));
    co_return out;
  }
  while (!parser->is_done()) {
    rearm();
    co_await http::async_read_some(stream, conn->buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::ssl::error::stream_truncated && parser->need_eof()) {
      // A server that closes without a close notification ends a body read to the end.
      parser->put_eof(ec);
      if (!ec) break;
    }
    if (ec == http::error::end_of_stream && parser->is_done()) break;
    if (ec) co_return std::unexpected(exchange_error(ec, x.limit, true));
  }
  tcp.expires_never();

  const bool reusable = parser->get().keep_alive() && !parser->need_eof() && out.status != 101 && conn->buffer.size() == 0;
  out.body = std::move(parser->get().body());
  if (reusable) st->pool->put(std::move(conn));
  if (sink) {
    co_await feed(*sink, out.body);
    out.body.clear();
  }
  co_return out;
}

// An idle pooled connection moved to the executor's context. TLS keeps its
// state in the stream; only the socket is registered with a context. (The TLS
// layer's own timers stay where they were made: they are waited on only when
// a read and a write run at once, which an exchange never does.)
bool rehome(detail::PooledConn& c, const asio::any_io_executor& ex) {
  if (c.stream->next_layer().rehome(ex)) return false;
  c.home = detail::context_of(ex);
  return true;
}

// On a context that one thread runs, a connection made there needs no strand
// and no hop: nothing else on it runs at the same time. Otherwise a pooled
// connection is driven on its own strand, a new one on a new strand.
asio::awaitable<std::expected<OutboundResponse, NetError>> exchange(std::shared_ptr<const detail::ClientState> st,
                                                                   proto::url::Url url, Exchange x) {
  const auto t = detail::target_of(url);
  auto ex = co_await asio::this_coro::executor;
  const auto* here = detail::context_of(ex);
  auto conn = st->pool->take(pool_key(*st, t), here);
  if (base::one_thread(ex)) {
    // An idle connection made on another thread moves here: cheaper than
    // handing the exchange over to that thread and the answer back.
    if (conn && conn->home != here && !rehome(*conn, ex)) conn.reset();
    auto r = co_await exchange_on(std::move(st), std::move(url), std::move(x), std::move(conn));
    if (!r) co_return std::unexpected(NetError::http("operation abandoned"));
    co_return std::move(*r);
  }
  asio::any_io_executor strand;
  if (conn) {
    strand = conn->stream->get_executor();
  } else {
    strand = asio::make_strand(ex);
  }
  auto work = exchange_on(std::move(st), std::move(url), std::move(x), std::move(conn));
  co_return co_await detail::on_strand(strand, std::move(work));
}

}  // namespace

asio::awaitable<std::expected<OutboundResponse, NetError>> send(const NetClient& client, OutboundRequest req) {
  auto url = check_url(client, req.url, "https");
  if (!url) co_return std::unexpected(std::move(url.error()));
  const auto dest = detail::target_of(*url).dest;
  const auto method = std::string(http::to_string(req.method));
  base::log::info(kTarget, "outbound https", {{"dest", dest}, {"purpose", req.purpose}, {"method", method}});
  Exchange x;
  x.method = req.method;
  x.bearer = std::move(req.bearer);
  x.body = std::move(req.body);
  x.timeout = req.timeout;
  x.limit = req.limit;
  x.sink = req.sink;
  auto state = std::shared_ptr<const detail::ClientState>(client.state_ptr());
  co_return co_await exchange(std::move(state), std::move(*url), std::move(x));
}

asio::awaitable<std::expected<OutboundResponse, NetError>> get(const NetClient& client, std::string_view url_text,
                                                              std::string_view purpose) {
  auto url = check_url(client, url_text, "https");
  if (!url) co_return std::unexpected(std::move(url.error()));
  const auto dest = detail::target_of(*url).dest;
  base::log::info(kTarget, "outbound https", {{"dest", dest}, {"purpose", purpose}});
  Exchange x;
  x.method = http::verb::get;
  x.limit = 65'536;
  auto state = std::shared_ptr<const detail::ClientState>(client.state_ptr());
  co_return co_await exchange(std::move(state), std::move(*url), std::move(x));
}

}  // namespace net::client
