/*
 * Opens a WebSocket connection over TLS and carries its messages, with reads and writes run on the
 * connection's strand. Connecting races the TCP, TLS and upgrade steps against one deadline and
 * yields a stream around a shared state. Each send, ping or close becomes a queued item; the first
 * sender to find no writer active drains the queue for everybody, while the others wait on a timer
 * that is cancelled when their item is done. An oversized message, a full backlog or a failed
 * write is recorded in the state, and later operations return that error at once.
 */
#include "net/ws.hpp"

#include "base/log.hpp"
#include "net/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <charconv>
#include <deque>

namespace net::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using detail::Clock;

namespace detail {

// One outgoing frame, shared by the sender waiting for it and the coroutine that writes it.
struct WsItem {
  enum class Kind { Text, Binary, Ping, Close } kind;
  std::string data;
  // Shared with the caller of send_secret: wiping overwrites the caller's bytes as well, so they
  // cannot be sent a second time.
  std::shared_ptr<base::SecretBytes> secret;  // the payload instead of data, when set
  std::uint16_t code = 0;
  error_code result;
  bool done = false;
  std::optional<asio::steady_timer> wake;  // cancelled when done

  WsItem() = default;
  // A copy would share the secret buffer, and destroying the copy would wipe the payload before
  // the original was written.
  WsItem(const WsItem&) = delete;
  WsItem& operator=(const WsItem&) = delete;
  // Also wipes an item that is discarded without having been written, as when its coroutine is
  // destroyed early.
  ~WsItem() { spent(); }

  // Must give the same number when the item is queued and when it is taken out, or the backlog
  // count drifts.
  std::size_t size() const { return secret ? secret->size() : data.size(); }
  // Only a view: the item has to stay alive until the write has finished, which the draining loop
  // ensures by holding it.
  asio::const_buffer payload() const {
    return secret ? asio::buffer(secret->data(), secret->size()) : asio::buffer(data);
  }
  // Written or dropped: a secret payload is not kept a moment longer.
  void spent() noexcept {
    if (secret) base::wipe(secret->data(), secret->size());
  }
};

// Everything below runs on the connection's strand.
struct WsState {
  template <class... Args>
  explicit WsState(Args&&... args) : ws(std::forward<Args>(args)...) {}

  websocket::stream<WsTlsStream> ws;
  // One buffer for all reads, cleared at the start of each, so only one read may run at a time.
  beast::flat_buffer rbuf;
  std::deque<std::shared_ptr<WsItem>> queue;
  // Payload bytes waiting in the queue. The item being written has already been subtracted.
  std::size_t backlog = 0;
  std::size_t backlog_limit = 0;
  std::size_t message_max = 0;
  // True while one coroutine drains the queue. It keeps two writes from overlapping on the stream,
  // which Beast does not allow.
  bool writing = false;
  // The first lasting failure. Nothing here clears it, so it answers every later read and write.
  std::optional<NetError> failed;
  std::optional<WsCloseReason> peer_close;

  asio::any_io_executor executor() { return ws.get_executor(); }
};

}  // namespace detail

namespace {

NetError ws_error(const error_code& ec) {
  if (ec == beast::error::timeout) return NetError::timeout();
  return NetError::websocket(ec.message());
}

using detail::Slot;

// Collects one whole message piece by piece. Only an oversized message is recorded as a lasting
// failure; other read errors go just to this caller.
asio::awaitable<Slot<WsMessage>> read_on_strand(std::shared_ptr<detail::WsState> s) {
  if (s->failed) co_return std::unexpected(*s->failed);
  error_code ec;
  s->rbuf.clear();
  // The limit is checked here rather than by the stream: after refusing a
  // message the stream reports only how its TLS teardown went.
  do {
    // Cannot go below zero, because the loop is left as soon as the buffer exceeds the limit.
    const auto room = s->message_max - s->rbuf.size();
    // Asks for one byte beyond the limit so that an excess can be seen: with a limit of 10 and 10
    // bytes held, room is 0 and the chunk is 1, and an 11th byte trips the check below. It also
    // avoids a chunk of 0, which Beast takes as "choose a size".
    const auto chunk = room < kWsBuffer ? room + 1 : kWsBuffer;
    co_await s->ws.async_read_some(s->rbuf, chunk, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && s->rbuf.size() > s->message_max) {
      // Set before the socket is closed, so a write that breaks because of the close reports this
      // cause.
      s->failed = NetError::websocket("message larger than the limit of " + std::to_string(s->message_max) + " bytes");
      error_code ignored;
      beast::get_lowest_layer(s->ws).socket().close(ignored);
      co_return std::unexpected(*s->failed);
    }
  } while (!ec && !s->ws.is_message_done());
  if (ec == websocket::error::closed) {
    const auto& r = s->ws.reason();
    // Stored before the error is returned, so the caller can ask close_reason() as soon as read()
    // fails.
    s->peer_close = WsCloseReason{static_cast<std::uint16_t>(r.code), std::string(r.reason.c_str())};
    co_return std::unexpected(
        NetError::websocket("closed: " + std::to_string(s->peer_close->code) + " " + s->peer_close->reason));
  }
  if (ec) co_return std::unexpected(ws_error(ec));
  WsMessage m;
  m.text = s->ws.got_text();
  m.data = beast::buffers_to_string(s->rbuf.data());
  s->rbuf.consume(s->rbuf.size());
  // A large message (a host's ready state) would otherwise keep its room
  // for the life of the connection, one per connection.
  if (s->rbuf.capacity() > kWsBuffer) {
    // The buffer was emptied above, so this releases the whole allocation; with bytes still in it,
    // shrinking would keep room for them.
    s->rbuf.shrink_to_fit();
    s->rbuf.reserve(kWsBuffer);
  }
  co_return m;
}

// Errors do not throw here but end up in the item, for its sender to collect.
asio::awaitable<void> write_one(detail::WsState& s, detail::WsItem& item) {
  error_code ec;
  switch (item.kind) {
    case detail::WsItem::Kind::Text:
    case detail::WsItem::Kind::Binary:
      // The text or binary choice is a setting of the stream that lasts until changed, so it is
      // set again before each message.
      s.ws.text(item.kind == detail::WsItem::Kind::Text);
      co_await s.ws.async_write(item.payload(), asio::redirect_error(asio::use_awaitable, ec));
      break;
    case detail::WsItem::Kind::Ping:
      co_await s.ws.async_ping(websocket::ping_data(item.data.c_str()), asio::redirect_error(asio::use_awaitable, ec));
      break;
    case detail::WsItem::Kind::Close: {
      websocket::close_reason r(item.data.c_str());
      // The constructor fills in the normal code, which this replaces. Code 0 is Beast's "none"
      // and sends a close frame without code or reason.
      r.code = static_cast<websocket::close_code>(item.code);
      co_await s.ws.async_close(r, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
  }
  item.result = ec;
  item.spent();
}

// Either writes the item and everything queued behind it, or queues it for the coroutine already
// writing. Both ways return only once this item is done.
asio::awaitable<Slot<void>> write_on_strand(std::shared_ptr<detail::WsState> s, std::shared_ptr<detail::WsItem> item) {
  if (s->failed) {
    item->spent();
    co_return std::unexpected(*s->failed);
  }
  const auto size = item->size();
  // The limit counts waiting bytes only while a write is running; on an idle connection a message
  // of any size goes out. With a limit of 100 and 80 waiting, 20 more still fit, while 30 more
  // make 110 and fail the connection.
  if (s->writing && s->backlog + size > s->backlog_limit) {
    item->spent();
    // The peer has stopped reading; growing the queue would only hide it.
    s->failed = NetError::websocket("write backlog full: the peer is not reading");
    error_code ignored;
    // Breaks the write in progress, so the draining loop wakes up and goes on to drop the waiting
    // items.
    beast::get_lowest_layer(s->ws).socket().close(ignored);
    co_return std::unexpected(*s->failed);
  }
  item->wake.emplace(s->executor());
  s->queue.push_back(item);
  s->backlog += size;
  if (s->writing) {
    // The timer never expires by itself; its cancellation is the signal. There is no suspension
    // between queueing the item and starting this wait, so the signal cannot be missed.
    item->wake->expires_at(asio::steady_timer::time_point::max());
    error_code ignored;
    while (!item->done) co_await item->wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  } else {
    // From here this coroutine writes for all senders, including items added meanwhile, so its own
    // send returns only when the queue is empty.
    s->writing = true;
    while (!s->queue.empty()) {
      auto next = s->queue.front();
      s->queue.pop_front();
      // Subtracted before the write, so a long message under way does not use up the room of those
      // waiting.
      s->backlog -= next->size();
      if (s->failed) {
        // Items behind a failure are not written, but each still gets a result and is woken below;
        // otherwise its sender would wait forever.
        next->result = asio::error::operation_aborted;
        next->spent();
      } else {
        co_await write_one(*s, *next);
        // Keeps the earliest cause: after a full backlog the broken write must not replace that
        // message.
        if (next->result && !s->failed) s->failed = ws_error(next->result);
      }
      // Set before the cancel, because the waiter checks it when it wakes and would otherwise wait
      // again.
      next->done = true;
      if (next != item) next->wake->cancel();
    }
    s->writing = false;
  }
  // Prefers the recorded cause, so senders of dropped items see why the connection failed and not
  // just "aborted".
  if (item->result) co_return std::unexpected(s->failed ? *s->failed : ws_error(item->result));
  co_return std::expected<void, NetError>{};
}

// Takes off the outer layer: an empty slot means the operation gave no result and becomes an
// error, a filled one passes on its own value or error.
template <class T>
std::expected<T, NetError> unslot(Slot<T>&& r) {
  if (!r) return std::unexpected(NetError::websocket("operation abandoned"));
  return std::move(*r);
}

// Goes through TCP, TLS and the upgrade in order, each bounded by the same point in time, and
// returns at the first failure.
asio::awaitable<detail::Slot<WsStream>> connect_websocket_tls(proto::url::Url url,
                                                                         std::shared_ptr<const detail::ClientState> st,
                                                                         std::uint64_t limit, WsLimits limits,
                                                                         Clock::time_point whole) {
  const auto t = detail::target_of(url);
  auto sock = co_await detail::connect_tcp(*st, t, limits.connect, whole);
  if (!sock) co_return std::unexpected(std::move(sock.error()));
  auto ex = co_await asio::this_coro::executor;
  auto tls = detail::make_tls_stream<detail::WsTlsStream>(*st, std::move(*sock), t, ex);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  if (auto hs = co_await detail::handshake_within(**tls, whole); !hs) co_return std::unexpected(hs.error());

  auto s = std::make_shared<detail::WsState>(std::move(**tls));
  s->backlog_limit = limits.write_backlog;
  auto& ws = s->ws;
  // Clamps the 64-bit limit where size_t is narrower, since a plain cast would cut it down to some
  // smaller number.
  const auto max = limit > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                                    : static_cast<std::size_t>(limit);
  s->message_max = max;  // every frame belongs to a message, so frames are bounded too
  // Zero switches off Beast's own limit; read_on_strand does the counting instead.
  ws.read_message_max(0);
  ws.write_buffer_bytes(kWsBuffer);
  s->rbuf.reserve(kWsBuffer);
  // Sends each message as a single frame instead of splitting it at the write buffer's size.
  ws.auto_fragment(false);
  // The handshake carries exactly these headers, in this order.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    // Copied into strings because the field values are views into the request that clear() is
    // about to drop. The key has to be the one Beast generated, since it checks the server's
    // answer against it. The method and target are not fields and survive the clear.
    const std::string host(req[http::field::host]);
    const std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    req.set(http::field::host, host);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
  }));

  beast::get_lowest_layer(ws).expires_at(whole);
  websocket::response_type res;
  error_code ec;
  co_await ws.async_handshake(res, t.host_value, t.request_target, asio::redirect_error(asio::use_awaitable, ec));
  // Lifts the connect deadline; otherwise it would later cut off reads and writes on a healthy
  // connection.
  beast::get_lowest_layer(ws).expires_never();
  if (ec == websocket::error::upgrade_declined) {
    co_return std::unexpected(
        NetError::websocket("HTTP error: " + std::to_string(res.result_int()) + " " + std::string(res.reason())));
  }
  if (ec == beast::error::timeout) co_return std::unexpected(NetError::timeout());
  if (ec) co_return std::unexpected(NetError::websocket(ec.message()));
  co_return WsStream(std::move(s));
}

}  // namespace

WsStream::~WsStream() { abort(); }

void WsStream::abort() {
  if (!state_) return;
  // Closing the socket ends any operation still running on the strand.
  asio::post(state_->executor(), [s = state_] {
    error_code ignored;
    beast::get_lowest_layer(s->ws).socket().close(ignored);
  });
}

asio::awaitable<std::expected<WsMessage, NetError>> WsStream::read() {
  // A copy in the coroutine's frame keeps the state alive across the wait, even if the stream
  // object goes away.
  auto s = state_;
  auto r = co_await detail::spawn_on(s->executor(), read_on_strand(s));
  co_return unslot(std::move(r));
}

namespace {
asio::awaitable<std::expected<void, NetError>> enqueue(std::shared_ptr<detail::WsState> s,
                                                       std::shared_ptr<detail::WsItem> item) {
  auto r = co_await detail::spawn_on(s->executor(), write_on_strand(s, std::move(item)));
  co_return unslot(std::move(r));
}
}  // namespace

asio::awaitable<std::expected<void, NetError>> WsStream::send(std::string data, bool text) {
  auto item = std::make_shared<detail::WsItem>();
  item->kind = text ? detail::WsItem::Kind::Text : detail::WsItem::Kind::Binary;
  item->data = std::move(data);
  co_return co_await enqueue(state_, std::move(item));
}

asio::awaitable<std::expected<void, NetError>> WsStream::send_secret(std::shared_ptr<base::SecretBytes> data,
                                                                    bool text) {
  auto item = std::make_shared<detail::WsItem>();
  item->kind = text ? detail::WsItem::Kind::Text : detail::WsItem::Kind::Binary;
  // A null pointer is sent as an empty message, which keeps the item on the secret path.
  item->secret = data ? std::move(data) : std::make_shared<base::SecretBytes>();
  co_return co_await enqueue(state_, std::move(item));
}

asio::awaitable<std::expected<void, NetError>> WsStream::ping(std::string payload) {
  // A WebSocket control frame carries at most 125 bytes.
  if (payload.size() > 125) co_return std::unexpected(NetError::websocket("ping payload longer than 125 bytes"));
  auto item = std::make_shared<detail::WsItem>();
  item->kind = detail::WsItem::Kind::Ping;
  item->data = std::move(payload);
  co_return co_await enqueue(state_, std::move(item));
}

asio::awaitable<std::expected<void, NetError>> WsStream::close(std::uint16_t code, std::string reason) {
  // The 2-byte code shares the 125 bytes of a control frame, leaving 123 for the reason. A longer
  // one is cut, not refused as in ping().
  if (reason.size() > 123) reason.resize(123);
  auto item = std::make_shared<detail::WsItem>();
  // Queued like any message, so what was sent earlier goes out before the close frame.
  item->kind = detail::WsItem::Kind::Close;
  item->code = code;
  item->data = std::move(reason);
  co_return co_await enqueue(state_, std::move(item));
}

std::optional<WsCloseReason> WsStream::close_reason() const {
  // Written on the strand before read() returns, read after it.
  return state_ ? state_->peer_close : std::nullopt;
}

asio::awaitable<std::expected<WsStream, NetError>> connect_wss(const NetClient& client, std::string_view url_text,
                                                               std::string_view purpose, std::uint64_t limit,
                                                               WsLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto url = check_url(client, url_text, "wss");
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Logged after the check and before any connection is made; of the URL only the host name is
  // written.
  base::log::info("vellum_net", "outbound wss", {{"dest", std::string(url->hostname())}, {"purpose", purpose}});
  // One absolute time for the timer and every step inside, so slow early steps leave less for the
  // later ones.
  const auto whole = detail::deadline_after(limits.whole);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(whole);
  asio::any_io_executor strand = asio::make_strand(ex);
  auto work = detail::on_strand(strand, connect_websocket_tls(std::move(*url), client.state_ptr(), limit, limits, whole));
  // As a tuple, a cancelled wait completes with an error code instead of an exception.
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first to finish cancels the other. A failed connect also counts as finished and arrives at
  // index 0; index 1 means that the time ran out.
  auto got = co_await (std::move(work) || std::move(wait));
  if (got.index() == 1) co_return std::unexpected(NetError::timeout());
  co_return std::move(std::get<0>(got));
}

std::optional<std::string> websocket_accept(std::string_view key) {
  // The same computation the handshake checks the server's answer with.
  if (key.size() > websocket::detail::sec_ws_key_type::static_capacity) return std::nullopt;
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, key);
  return std::string(accept.data(), accept.size());
}

// Recovers the status from the error text of a declined upgrade: "HTTP error: 403 Forbidden" gives
// 403, because parsing stops at the space.
std::optional<std::uint16_t> refused_upgrade_status(const NetError& e) {
  constexpr std::string_view prefix = "HTTP error: ";
  if (e.kind() != NetError::Kind::WebSocket || !e.text().starts_with(prefix)) return std::nullopt;
  const auto rest = std::string_view(e.text()).substr(prefix.size());
  std::uint16_t code = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  // Covers text without a leading number as well as a number too large for 16 bits.
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return code;
}

}  // namespace net::client
