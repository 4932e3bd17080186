#include "core/relay/bridge.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <type_traits>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "proto/text.hpp"

namespace core::relay {

namespace {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// A refusal: the answer whole, then the sending side shut down.
asio::awaitable<error_code> refuse(tcp::socket& page, std::string_view answer) {
  const auto written = co_await write_all(page, answer);
  if (written) co_return written;
  error_code ec;
  page.shutdown(tcp::socket::shutdown_send, ec);
  co_return ec;
}

// One websocket event as the pipe sees it: a message to carry, the peer's
// close, or the end (end of stream, a read error, a message over the limit).
// A direction keeps one for all its messages, so their storage is reused.
struct Event {
  enum class Kind { Data, Close, End } kind = Kind::End;
  net::ws::Message m;  // the data (a close's reason), its kind and a close's code
  bool text() const { return m.kind != net::ws::MessageKind::Binary; }
};

// What a direction keeps of a message's storage for the next one.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// What a read gave, as the pipe sees it. (Plain functions: the reads and
// sends are awaited in the pump itself, a coroutine frame fewer each way.)
void took(bool ok, Event& e) {
  e.kind = Event::Kind::End;
  if (!ok) return;
  switch (e.m.kind) {
    case net::ws::MessageKind::Text:
    case net::ws::MessageKind::Binary: e.kind = Event::Kind::Data; break;
    case net::ws::MessageKind::Close: e.kind = Event::Kind::Close; break;
    // Pings and pongs are answered and dropped by the reading half itself.
    case net::ws::MessageKind::Ping:
    case net::ws::MessageKind::Pong: break;
  }
}

void took(std::expected<net::client::WsMessage, net::NetError>& got, const net::client::WsStream& s, Event& e) {
  e.kind = Event::Kind::End;
  if (got) {
    e.kind = Event::Kind::Data;
    e.m.kind = got->text ? net::ws::MessageKind::Text : net::ws::MessageKind::Binary;
    e.m.data = std::move(got->data);
    e.m.code.reset();
    return;
  }
  if (const auto r = s.close_reason()) {
    e.kind = Event::Kind::Close;
    e.m.kind = net::ws::MessageKind::Close;
    e.m.data = r->reason;
    // 1005 names no code at all: the close carried none.
    e.m.code.reset();
    if (r->code != 0 && r->code != 1005) e.m.code = r->code;
  }
}

// The peer's close goes on with its code and reason; without one the half is closed plainly.
asio::awaitable<void> put_close(net::ws::WriteHalf<tcp::socket>& w, const net::ws::Message* close) {
  if (close && close->code) {
    const auto passed = co_await w.close(close->code, close->data);
    if (passed) co_return;
  }
  const auto plain = co_await w.close();
  (void)plain;
}
asio::awaitable<void> put_close(net::ws::WriteHalf<tcp::socket>& w, const Event* e) {
  return put_close(w, e ? &e->m : nullptr);
}
asio::awaitable<void> put_close(net::client::WsStream& s, const Event* e) {
  const std::uint16_t code = e && e->m.code ? *e->m.code : net::ws::kCloseNormal;
  std::string reason = e ? e->m.data : std::string();
  const auto closed = co_await s.close(code, std::move(reason));
  (void)closed;
}

// Whether the direction was abandoned by the other one's end.
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

template <class Src, class Dst>
asio::awaitable<void> pump(Src& src, Dst& dst, std::uint64_t& count, std::chrono::milliseconds close_wait) {
  co_await asio::this_coro::throw_if_cancelled(false);
  using PageIn = net::ws::ReadHalf<tcp::socket>;
  using PageOut = net::ws::WriteHalf<tcp::socket>;
  Event e;
  for (;;) {
    // (GCC 12 mishandles a co_await inside a condition: results go through a variable first.)
    if constexpr (std::is_same_v<Src, PageIn>) {
      // The read's steps in this loop: no coroutine frame of its own a
      // message. (The pipe keeps both websockets until both directions
      // have ended.)
      bool ok = false;
      for (;;) {
        std::optional<net::ws::Error> error;
        bool owed = false;
        const bool decided = src.step(e.m, error, owed);
        if (owed) co_await src.answer();
        if (decided) {
          ok = !error;
          break;
        }
        if (owed) continue;
        const auto [ec, n] = co_await src.fill();
        src.filled(n);
        // The end of the stream or a read error: nothing more comes.
        if (ec && !(ec == asio::error::eof && n)) break;
      }
      took(ok, e);
    } else {
      auto got = co_await src.read();
      took(got, src, e);
    }
    if (e.kind == Event::Kind::End) {
      // Abandoned by the other direction's end: nothing more to do here.
      const bool stop = co_await cancelled();
      if (stop) co_return;
    }
    if (e.kind == Event::Kind::Data) {
      // Counted when taken, whether or not it gets through.
      ++count;
      bool sent = false;
      if constexpr (std::is_same_v<Dst, PageOut>) {
        // Mostly written at once, without a coroutine frame.
        auto r = dst.try_send_kept(e.m.data, e.m.kind);
        if (!r) r = co_await dst.send_rest(e.m.data, e.m.kind);
        sent = r->has_value();
      } else {
        // The network client's send takes the message itself.
        const auto r = co_await dst.send(std::move(e.m.data), e.text());
        sent = r.has_value();
      }
      if (e.m.data.capacity() > kKeptCapacity) std::string().swap(e.m.data);
      if (sent) continue;
      const bool stop_now = co_await cancelled();
      if (stop_now) co_return;
      co_await (put_close(dst, static_cast<const Event*>(nullptr)) || sleep_for(close_wait));
      co_return;
    }
    const Event* close = e.kind == Event::Kind::Close ? &e : nullptr;
    co_await (put_close(dst, close) || sleep_for(close_wait));
    co_return;
  }
}

// One direction between two plain websockets: whole frames go on as they
// came (a page's masked with its own fresh keys, which suit the upstream as
// well), checked as the decoding reader checks them, with nothing decoded,
// copied or framed again. Pings are answered on the side that sent them and
// pongs dropped; a close goes on as the decoding pump sends it. On one
// thread, the reads pass on by themselves what can go at once.
asio::awaitable<void> pass_frames(net::ws::ReadHalf<tcp::socket>& src, net::ws::WriteHalf<tcp::socket>& dst,
                                  std::uint64_t& count, std::chrono::milliseconds close_wait, bool one_thread) {
  co_await asio::this_coro::throw_if_cancelled(false);
  using net::ws::Passing;
  net::ws::Forwarding f;
  f.count = &count;
  for (;;) {
    for (;;) {
      if (!f.have) {
        f.error.reset();
        f.tried = f.counted = false;
        f.got = src.pass(f.run, f.control, f.error, f.owed);
      }
      f.have = false;
      if (f.owed) co_await src.answer();
      if (f.got != Passing::More) break;
      if (f.owed) continue;
      if (one_thread) {
        const auto [ec, n] = co_await src.fill_forwarding(dst, f);
        // The end of the stream or a read error: nothing more comes.
        if (ec) {
          f.got = Passing::Failed;
          break;
        }
        continue;
      }
      const auto [ec, n] = co_await src.fill();
      src.filled(n);
      if (ec && !(ec == asio::error::eof && n)) {
        f.got = Passing::Failed;
        break;
      }
    }
    if (f.got == Passing::Data) {
      std::optional<std::expected<void, net::ws::Error>> r;
      // Counted when taken, whether or not they get through.
      if (!f.counted) count += f.run.messages;
      if (f.tried) {
        r = std::move(f.sent);
      } else {
        r = dst.try_send_frames(f.run.bytes);
      }
      if (!r) r = co_await dst.send_frames_rest(f.run.bytes);
      if (r->has_value()) continue;
    }
    if (f.got != Passing::Close) {
      // Abandoned by the other direction's end: nothing more to do here.
      const bool stop = co_await cancelled();
      if (stop) co_return;
    }
    co_await (put_close(dst, f.got == Passing::Close ? &f.control : nullptr) || sleep_for(close_wait));
    co_return;
  }
}

void drop(PlainWs& ws) {
  error_code ignored;
  ws.stream().close(ignored);
}
void drop(net::client::WsStream& ws) { ws.abort(); }

template <class Up>
asio::awaitable<void> pipe_any(PlainWs& page, Up& up, PipeCounts& counts, const RelayTimes& times) {
  auto page_in = page.reader();
  auto page_out = page.writer();
  if constexpr (std::is_same_v<Up, PlainWs>) {
    auto up_in = up.reader();
    auto up_out = up.writer();
    const bool one = base::one_thread(co_await asio::this_coro::executor);
    co_await (pass_frames(page_in, up_out, counts.to_upstream, times.close_wait, one) ||
              pass_frames(up_in, page_out, counts.to_page, times.close_wait, one));
  } else {
    co_await (pump(page_in, up, counts.to_upstream, times.close_wait) ||
              pump(up, page_out, counts.to_page, times.close_wait));
  }
  // What the other direction held is given up with the connections.
  drop(page);
  drop(up);
}

}  // namespace

std::string accept_value(std::string_view key) {
  // Fetched once: handing EVP_sha1() to EVP_Digest looks the algorithm up
  // in the providers on every call, which cost more than the digest itself.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  std::string joined(key);
  joined += kWsGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(joined.data(), joined.size(), digest.data(), &n, sha1 ? sha1 : EVP_sha1(), nullptr);
  return base64(digest.data(), n);
}

std::string switching_answer(std::string_view key) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
      accept_value(key));
}

const RawHeader* find_accept_header(const RawHeaders& headers) {
  static constexpr std::string_view kName = "sec-websocket-accept";
  for (const auto& h : headers) {
    if (h.name.size() != kName.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kName.size() && same; ++i) {
      char c = h.name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kName[i];
    }
    if (same) return &h;
  }
  return nullptr;
}

namespace {

// Messages go both ways in turn on a bridged socket: each is sent at once.
// (A one-shot answer is one write and a shutdown, which Nagle never holds.)
void no_delay(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

asio::awaitable<DirectDialOutcome> dial_direct_websocket(const tcp::endpoint& address, std::string_view target,
                                                         const RelayTimes& times) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(address, asio::as_tuple(asio::deferred));
  if (cec) co_return Failed{cec.message()};
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  std::array<unsigned char, 16> raw{};
  randombytes_buf(raw.data(), raw.size());
  const std::string key = base64(raw.data(), raw.size());
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\nUser-Agent: {}\r\n\r\n",
      target, address_text(address), key, kRelayUserAgent);
  const auto written = co_await write_all(socket, request);
  if (written) co_return Failed{written.message()};

  auto read = co_await read_head(socket, kUpstreamHeadLimit);
  if (std::holds_alternative<HeadTooLarge>(read)) co_return Failed{"upstream head: TooLarge"};
  if (std::holds_alternative<HeadClosed>(read)) co_return Failed{"upstream head: Closed"};
  if (auto* ec = std::get_if<error_code>(&read)) co_return Failed{ec->message()};
  Head& got = std::get<Head>(read);
  const auto head = parse_response_head(got.head());
  if (!head || head->length != got.length) co_return Failed{"malformed upstream handshake response"};

  if (head->status == 101) {
    const RawHeader* accept = find_accept_header(head->headers);
    if (!accept || proto::text::trim(lossy_utf8(accept->value)) != accept_value(key)) {
      co_return Failed{"upstream Sec-WebSocket-Accept mismatch"};
    }
    const std::string leftover(got.leftover());
    co_return Upgraded{PlainWs::open(std::move(socket), net::ws::Role::Client, leftover, kLocalLimits)};
  }

  // A refusal: its body, if it comes soon; a silent upstream leaves what came with the head.
  auto rest = co_await within(read_to_end_capped(socket, kUpstreamLimit), times.refusal_rest);
  if (rest && *rest) got.buffer += **rest;
  auto parsed = parse_upstream_response(got.buffer, false);
  if (!parsed) co_return Refused{UpstreamResponse{head->status, std::nullopt, {}}};
  co_return Refused{std::move(*parsed)};
}

asio::awaitable<void> pipe_websockets(PlainWs& page, PlainWs& upstream, PipeCounts& counts, const RelayTimes& times) {
  co_await pipe_any(page, upstream, counts, times);
}

asio::awaitable<void> pipe_websockets(PlainWs& page, net::client::WsStream& upstream, PipeCounts& counts,
                                      const RelayTimes& times) {
  co_await pipe_any(page, upstream, counts, times);
}

asio::awaitable<error_code> bridge_pinned(tcp::socket page, const Pinned& upstream, BridgeRequest req,
                                          const RelayTimes& times) {
  const std::string url = fmt::format("wss://{}{}{}", upstream.authority, upstream.base_path, req.target);
  net::client::WsLimits limits;
  limits.whole = times.dial;
  limits.connect = std::min(limits.connect, times.dial);
  auto opened = co_await net::client::connect_wss(upstream.client, url, kSignalPurpose, kPinnedMessageLimit, limits);
  if (!opened) {
    const auto status = status_for_error(opened.error());
    base::log::info(kRelayTarget, "relay.observe kind=ws_refused pinned=true", {{"route", req.route}, {"status", status}});
    co_return co_await refuse(page, build_answer(status, std::nullopt, {}, false, req.cors));
  }
  no_delay(page);
  const auto switched = co_await write_all(page, switching_answer(req.key));
  if (switched) co_return switched;
  auto ws = PlainWs::open(std::move(page), net::ws::Role::Server, req.leftover, kLocalLimits);
  PipeCounts counts;
  co_await pipe_websockets(ws, *opened, counts, times);
  base::log::info(kRelayTarget, "relay.observe kind=ws_closed",
                  {{"route", req.route}, {"to_upstream", counts.to_upstream}, {"to_page", counts.to_page},
                   {"pinned", true}});
  co_return error_code{};
}

asio::awaitable<error_code> bridge_direct(tcp::socket page, const Direct& upstream, BridgeRequest req,
                                          const RelayTimes& times) {
  auto dialled = co_await within(dial_direct_websocket(upstream.address, req.target, times), times.dial);
  if (!dialled) co_return co_await refuse(page, build_answer(504, std::nullopt, {}, false, req.cors));
  auto& outcome = *dialled;
  if (auto* f = std::get_if<Failed>(&outcome)) {
    base::log::info(kRelayTarget, "relay.observe kind=ws_upstream_error", {{"route", req.route}, {"error", f->error}});
    co_return co_await refuse(page, build_answer(502, std::nullopt, {}, false, req.cors));
  }
  if (auto* r = std::get_if<Refused>(&outcome)) {
    base::log::info(kRelayTarget, "relay.observe kind=ws_refused", {{"route", req.route}, {"status", r->response.status}});
    co_return co_await refuse(page, build_answer(r->response.status, r->response.content_type, r->response.body, false,
                                                 req.cors));
  }
  auto& up = std::get<Upgraded>(outcome).ws;
  no_delay(page);
  const auto switched = co_await write_all(page, switching_answer(req.key));
  if (switched) {
    drop(up);
    co_return switched;
  }
  auto ws = PlainWs::open(std::move(page), net::ws::Role::Server, req.leftover, kLocalLimits);
  PipeCounts counts;
  co_await pipe_websockets(ws, up, counts, times);
  base::log::info(kRelayTarget, "relay.observe kind=ws_closed",
                  {{"route", req.route}, {"to_upstream", counts.to_upstream}, {"to_page", counts.to_page}});
  co_return error_code{};
}

}  // namespace core::relay
