// The direct exchange: head parser, chunked decoder, upload head and the
// streaming POST itself.
#include "net/http1.hpp"

#include "base/log.hpp"
#include "net/transport.hpp"
#include "proto/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <limits>

namespace net::client {

namespace {

// The result is a view into the caller's bytes, so it is valid for as long as they stay in place.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // Two-byte forms start at C2 because C0 and C1 could encode nothing but overlong ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The lead byte narrows the range of the second byte. E0 80 80 would be an overlong zero, so
      // E0 needs at least A0; ED A0 80 would be the surrogate U+D800, so ED stops at 9F. The F0
      // and F4 limits below work the same way, and F4 8F BF BF is U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused here, before its later bytes are read.
    if (n - i < len) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// An unsigned number with an optional leading "+": not empty, not a lone
// sign, nothing but digits of the base, no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char ch : s) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying. For 16 bits in base 10, after 6553 a digit 5 passes
    // because (65535 - 5) / 10 is 6553, while a digit 6 gives 6552 and is refused.
    if (v > (std::numeric_limits<T>::max() - d) / base) return std::nullopt;
    v = static_cast<T>(v * base + d);
  }
  return v;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

NetError bad_head(std::string_view why) { return NetError::http("bad response head: " + std::string(why)); }
NetError bad_chunk(std::string_view why) { return NetError::http("bad chunked body: " + std::string(why)); }

// Both helpers stop at the largest value instead of wrapping, since a wrapped sum or product would
// turn a huge limit into a tiny one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

}  // namespace

// The result is the offset just past the blank line, where the body begins. No value means that
// the head has not fully arrived yet.
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> bytes) {
  const auto text = as_text(bytes);
  const auto at = text.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

// Reads the status line and the three headers that shape the body: its type, its length and
// whether it is chunked. Other headers must still contain a colon but are otherwise dropped.
std::expected<ResponseHead, NetError> parse_response_head(std::span<const std::uint8_t> head) {
  const auto text = as_text(head);
  if (!is_utf8(text)) return std::unexpected(bad_head("not text"));

  ResponseHead out;
  std::size_t pos = 0;
  bool first = true;
  // The bound lets an empty head through once, so that it is refused as a status line instead of
  // yielding a default head. After the last line pos lies beyond the end, which stops the loop.
  while (pos <= text.size()) {
    auto end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(pos, end - pos);
    pos = end + 2;

    if (first) {
      first = false;
      const auto sp = line.find(' ');
      if (sp == std::string_view::npos)
        return std::unexpected(bad_head(line.starts_with("HTTP/1.") ? "status" : "not HTTP/1.x"));
      const auto version = line.substr(0, sp);
      if (version.size() < 7 || !version.starts_with("HTTP/1.")) return std::unexpected(bad_head("not HTTP/1.x"));
      auto rest = line.substr(sp + 1);
      // The reason phrase may be missing: with no second space, find gives npos and substr takes
      // the rest, so "HTTP/1.1 204" parses.
      const auto code_text = rest.substr(0, rest.find(' '));
      const auto code = parse_unsigned<std::uint16_t>(code_text, 10);
      if (!code || *code < 100 || *code > 599) return std::unexpected(bad_head("status"));
      out.status = *code;
      continue;
    }

    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(bad_head("header line"));
    const auto name = ascii_lower(proto::text::trim(line.substr(0, colon)));
    const auto value = proto::text::trim(line.substr(colon + 1));
    if (name == "content-type") {
      out.content_type = std::string(value);
    } else if (name == "transfer-encoding") {
      out.chunked = ascii_lower(value).find("chunked") != std::string::npos;
    } else if (name == "content-length") {
      const auto n = parse_unsigned<std::uint64_t>(value, 10);
      if (!n) return std::unexpected(bad_head("content-length"));
      // A repeated length is accepted if it agrees. With 5 and then 6, the end of the body would
      // be ambiguous.
      if (out.content_length && *out.content_length != *n)
        return std::unexpected(bad_head("two content-length values"));
      out.content_length = *n;
    }
  }
  return out;
}

// Decodes from the first byte on each call and keeps no state, so the caller passes everything
// received so far. An empty optional means that more input is needed; an error is final.
std::expected<std::optional<Bytes>, NetError> decode_chunked(std::span<const std::uint8_t> raw, std::uint64_t limit) {
  // Caps the raw input, framing included, so that long extensions or trailers cannot grow it
  // without bound while the body stays small. A limit of 1000 allows 67536 raw bytes.
  if (raw.size() > sat_add(sat_mul(limit, 2), 65'536)) return std::unexpected(NetError::too_large(limit));
  const auto text = as_text(raw);
  Bytes body;
  std::size_t pos = 0;
  for (;;) {
    const auto eol = text.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::optional<Bytes>{};
    const auto line = text.substr(pos, eol - pos);
    if (!is_utf8(line)) return std::unexpected(bad_chunk("size line"));
    // Anything after a semicolon is a chunk extension and is dropped: "1a;x=1" is a chunk of 26
    // bytes.
    const auto size = parse_unsigned<std::uint64_t>(proto::text::trim(line.substr(0, line.find(';'))), 16);
    if (!size) return std::unexpected(bad_chunk("chunk size"));
    pos = eol + 2;

    if (*size == 0) {
      // Trailer lines up to the empty line.
      for (;;) {
        const auto t_end = text.find("\r\n", pos);
        if (t_end == std::string_view::npos) return std::optional<Bytes>{};
        // A line break right at pos is the empty line that ends the trailers. In "0\r\n\r\n" pos
        // is 3 after the size line and the next break is also at 3, so the body is complete.
        const bool empty = t_end == pos;
        pos = t_end + 2;
        if (empty) return std::optional<Bytes>(std::move(body));
      }
    }

    // Written as a subtraction because adding the two sizes could overflow; the first test keeps
    // the subtraction from going below zero. With a limit of 100 and 60 bytes held, a chunk of 41
    // is refused because 60 is more than 59.
    if (*size > limit || body.size() > limit - *size) return std::unexpected(NetError::too_large(limit));
    const auto left = raw.size() - pos;
    // The chunk must be here in full with its closing line break. Testing for fewer than 2 first
    // keeps the unsigned subtraction from wrapping.
    if (left < 2 || left - 2 < *size) return std::optional<Bytes>{};
    const auto n = static_cast<std::size_t>(*size);
    body.insert(body.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    if (text.substr(pos, 2) != "\r\n") return std::unexpected(bad_chunk("chunk end"));
    pos += 2;
  }
}

// Builds the request head up to and including the blank line. The values go in as they are, so the
// caller must have checked them for line breaks, and length must equal the number of body bytes
// sent afterwards.
base::SecretString upload_head(std::string_view target, std::string_view host_value, std::string_view content_type,
                               std::uint64_t length, std::optional<std::string_view> bearer) {
  std::string h;  // holds no secret
  h.reserve(160 + target.size() + host_value.size() + content_type.size());
  h.append("POST ").append(target).append(" HTTP/1.1\r\nHost: ").append(host_value);
  h.append("\r\nContent-Type: ").append(content_type);
  h.append("\r\nContent-Length: ").append(std::to_string(length));
  // Asking the server to close after its answer fits the one request per connection made here and
  // gives an answer without a length its end.
  h.append("\r\nAccept: */*\r\nConnection: close\r\n");
  base::SecretBytes out(std::span(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()));
  const auto add = [&out](std::string_view s) {
    out.append(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  // The token goes straight into the secret buffer and does not pass through the ordinary string
  // above.
  if (bearer) {
    add("Authorization: Bearer ");
    add(*bearer);
    add("\r\n");
  }
  add("\r\n");
  return base::SecretString(std::move(out));
}

// ---------------------------------------------------------------------------
// The streaming POST

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using detail::Clock;
using detail::TlsStream;
using boost::system::error_code;

// The stream travels with the answer because the caller still has to shut it down. sent counts the
// body bytes of the pieces whose write completed.
struct Sent {
  OutboundResponse response;
  std::unique_ptr<TlsStream> stream;
  std::uint64_t sent = 0;
};

// Carries one POST from connect to answer and is meant for a single run, as its buffers and result
// are moved out. It keeps references to the client state, request, progress callback and limits,
// which must outlive it.
class Upload {
 public:
  Upload(const detail::ClientState& st, const StreamingRequest& req, Progress& progress, const StreamingLimits& lim,
         Clock::time_point whole)
      : st_(st), req_(req), progress_(progress), lim_(lim), whole_(whole) {}

  asio::awaitable<detail::Slot<Sent>> run(proto::url::Url url) {
    const auto t = detail::target_of(url);
    auto sock = co_await detail::connect_tcp(st_, t, lim_.connect, whole_);
    if (!sock) co_return std::unexpected(std::move(sock.error()));
    auto ex = co_await asio::this_coro::executor;
    auto made = detail::make_tls_stream<TlsStream>(st_, std::move(*sock), t, ex);
    if (!made) co_return std::unexpected(std::move(made.error()));
    out_.stream = std::move(*made);
    // Until the answer is read whole, any close is a reset (a cancel, a
    // deadline, a failure): the bytes still queued in the kernel are dropped
    // instead of delivered, so the server never sees a whole body.
    error_code ignored;
    beast::get_lowest_layer(*out_.stream).socket().set_option(asio::socket_base::linger(true, 0), ignored);
    if (auto hs = co_await detail::handshake_within(*out_.stream, io_deadline(lim_.handshake)); !hs)
      co_return std::unexpected(hs.error());

    // A failed upload does not end the run. A server may answer early and stop reading, and that
    // answer tells the caller more than the broken write does.
    co_await upload(t);
    auto head = co_await read_head();
    if (!head) co_return std::unexpected(std::move(head.error()));
    // From here on a complete answer wins over a failed upload.
    auto body = co_await read_body(*head);
    if (!body) co_return std::unexpected(std::move(body.error()));
    out_.response.status = head->status;
    out_.response.content_type = std::move(head->content_type);
    out_.response.body = std::move(*body);
    co_return std::move(out_);
  }

  // Closes the connection where it stands (a reset: the kernel drops what
  // is still queued). Called on the upload's strand when the send is
  // cancelled: a TLS read already waiting for the answer does not always
  // see the cancel, and the server would then go on reading a body the
  // user dropped to its end.
  void abort() {
    // There is nothing to close before the TLS stream is made, nor after run has moved the result
    // out.
    if (!out_.stream) return;
    error_code ignored;
    beast::get_lowest_layer(*out_.stream).socket().close(ignored);
  }

 private:
  // Gives each step its own limit without passing the overall one: with 30 seconds for a step and
  // 10 left in total, the step gets 10.
  Clock::time_point io_deadline(std::chrono::milliseconds d) const { return std::min(detail::deadline_after(d), whole_); }

  // One write of all the bytes within the I/O deadline.
  asio::awaitable<std::optional<NetError>> write(std::span<const std::uint8_t> bytes) {
    auto& s = *out_.stream;
    // The deadline is set afresh for each write, so a slow upload that keeps moving is stopped by
    // the overall deadline alone.
    beast::get_lowest_layer(s).expires_at(io_deadline(lim_.io));
    error_code ec;
    co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return detail::io_error(ec);
    co_return std::nullopt;
  }

  // The head and the body; a failure is kept as the send error.
  asio::awaitable<void> upload(const detail::Target& t) {
    std::optional<std::string_view> token;
    if (req_.bearer) token = req_.bearer->view();
    // The head stays in this coroutine's frame until its write ends, because the write borrows the
    // bytes.
    const auto head = upload_head(t.request_target, t.host_value, req_.content_type, req_.body.size(), token);
    send_error_ = co_await write(head.bytes().span());
    if (send_error_) co_return;
    const auto total = static_cast<std::uint64_t>(req_.body.size());
    // Reports zero once the head is out. The callback may be empty, hence the test before each
    // call.
    if (progress_) progress_(0, total);
    for (std::size_t at = 0; at < req_.body.size();) {
      // Sending in pieces gives each one its own I/O deadline and a progress report. The count
      // moves after the write completes, so a failed piece is not counted.
      const auto n = std::min(kUploadPiece, req_.body.size() - at);
      send_error_ = co_await write(req_.body.subspan(at, n));
      if (send_error_) co_return;
      at += n;
      out_.sent += n;
      if (progress_) progress_(out_.sent, total);
    }
  }

  // One read into the buffer. Sets eof at the end of the stream; `lenient`
  // takes a close without a close notification for an end as well.
  asio::awaitable<std::expected<std::size_t, NetError>> read_some(bool lenient, bool& eof) {
    auto& s = *out_.stream;
    beast::get_lowest_layer(s).expires_at(io_deadline(lim_.io));
    error_code ec;
    const auto n = co_await s.async_read_some(asio::buffer(buf_.data(), buf_.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (lenient && ec == asio::ssl::error::stream_truncated)) {
      eof = true;
      co_return n;
    }
    // Once the overall deadline has passed, the error is reported as a timeout, whatever code the
    // interrupted read gave.
    if (ec) co_return std::unexpected(Clock::now() >= whole_ ? NetError::timeout() : detail::io_error(ec));
    co_return n;
  }

  asio::awaitable<std::expected<ResponseHead, NetError>> read_head() {
    acc_.reserve(8'192);
    buf_.resize(kReadBuffer);
    for (;;) {
      // Interim answers may stand before the final one.
      while (auto end = find_head_end(acc_)) {
        auto head = parse_response_head(std::span(acc_).first(*end));
        if (!head) co_return std::unexpected(std::move(head.error()));
        acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(*end));
        if (head->status >= 200) co_return head;
      }
      // Checked when no complete head is in the buffer, so a server that sends no blank line
      // cannot make it grow without end.
      if (acc_.size() > kHeadLimit) co_return std::unexpected(NetError::http("response head too large"));
      bool eof = false;
      auto n = co_await read_some(false, eof);
      // An expired overall deadline comes first. Otherwise an earlier send failure is reported in
      // place of the read failure, since it is the likelier cause.
      if (!n) co_return std::unexpected(whole_passed() ? NetError::timeout() : kept(std::move(n.error())));
      if (eof && *n == 0) co_return std::unexpected(kept(NetError::http("connection closed before a response")));
      acc_.insert(acc_.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*n));
      // Bytes that arrive with the end of the stream may still complete a head; if they do not,
      // waiting for more would be pointless.
      if (eof && !find_head_end(acc_)) co_return std::unexpected(kept(NetError::http("connection closed before a response")));
    }
  }

  // Finds the end of the body in one of three ways, in this order: chunked framing,
  // Content-Length, or the close of the connection. It starts with the bytes read_head left
  // behind, so a short body may need no further read.
  asio::awaitable<std::expected<Bytes, NetError>> read_body(const ResponseHead& head) {
    Bytes& body = acc_;
    const auto limit = req_.limit;
    bool eof = false;
    for (;;) {
      // The limit applies to decoded bytes, so a chunked body is left to decode_chunked; its raw
      // form may be larger.
      if (!head.chunked && body.size() > limit) co_return std::unexpected(NetError::too_large(limit));
      if (head.chunked) {
        auto r = decode_chunked(body, limit);
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (*r) co_return std::move(**r);
        if (eof) co_return std::unexpected(NetError::http("chunked body cut short"));
      } else if (head.content_length) {
        const auto cl = *head.content_length;
        // Refuses on the announced length, before the body is read to its end.
        if (cl > limit) co_return std::unexpected(NetError::too_large(limit));
        if (body.size() >= cl) {
          // Bytes beyond the announced length are cut off. A length of 0 returns an empty body at
          // once.
          body.resize(static_cast<std::size_t>(cl));
          co_return std::move(body);
        }
        if (eof) co_return std::unexpected(NetError::http("body shorter than its Content-Length"));
      } else if (eof) {
        co_return std::move(body);
      }
      // A close without notification counts as the end here. A chunked or counted body that is
      // still incomplete then fails the eof checks above on the next turn.
      auto n = co_await read_some(true, eof);
      if (!n) co_return std::unexpected(std::move(n.error()));
      body.insert(body.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  bool whole_passed() const { return Clock::now() >= whole_; }
  // Prefers the stored send error and moves it out, so it can be taken once; its callers end the
  // run with the result.
  NetError kept(NetError e) {
    if (send_error_) return std::move(*send_error_);
    return e;
  }

  const detail::ClientState& st_;
  const StreamingRequest& req_;
  Progress& progress_;
  const StreamingLimits& lim_;
  Clock::time_point whole_;
  std::optional<NetError> send_error_;
  // Holds the received bytes not yet consumed: first the heads, then the body. buf_ is the scratch
  // space of a single read.
  Bytes acc_;
  Bytes buf_;
  Sent out_;
};

}  // namespace

// Checks the request, then races the upload against the overall deadline and closes the connection
// in an orderly way after a full answer. progress and limits are taken by value and live in this
// frame, where Upload refers to them; client and req must stay alive until the call completes.
asio::awaitable<std::expected<OutboundResponse, NetError>> send_streaming(const NetClient& client,
                                                                         const StreamingRequest& req,
                                                                         Progress progress, StreamingLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto url = check_url(client, req.url, "https");
  if (!url) co_return std::unexpected(std::move(url.error()));
  const auto dest = detail::target_of(*url).dest;
  const auto length = static_cast<std::uint64_t>(req.body.size());
  // Written before the header checks, so a request they refuse is logged too. The fields leave out
  // the bearer token.
  base::log::info("vellum_net", "outbound https upload",
                  {{"dest", dest}, {"purpose", req.purpose}, {"method", "POST"}, {"bytes", length}});

  // A token or content type that would break the head is refused before anything is sent.
  if (!valid_header_value(req.content_type))
    co_return std::unexpected(NetError::http("invalid content type: not a valid header value"));
  if (req.bearer && !valid_header_value(req.bearer->view()))
    co_return std::unexpected(NetError::http("invalid bearer token: not a valid header value"));

  const auto whole = detail::deadline_after(limits.whole.value_or(time_for_body(length)));
  // Held for the whole call because Upload keeps a plain reference to the state.
  auto st = client.state_ptr();
  auto up = std::make_shared<Upload>(*st, req, progress, limits, whole);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(whole);
  auto ex = co_await asio::this_coro::executor;
  // The upload and its abort share this strand, so the socket is not closed while another step of
  // the upload is running.
  asio::any_io_executor strand = asio::make_strand(ex);
  auto work = detail::on_strand(strand, up->run(std::move(*url)), [up] { up->abort(); });
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first side to finish wins and the other is cancelled. An upload that returns an error also
  // counts as finished, so index 1 means that the timer ran out.
  auto got = co_await (std::move(work) || std::move(wait));
  if (got.index() == 1) co_return std::unexpected(NetError::timeout());
  auto& done = std::get<0>(got);
  if (!done) co_return std::unexpected(std::move(done.error()));

  // The close is bounded by the same deadline, but a close that fails or
  // hangs never costs the answer already read.
  {
    auto& s = *done->stream;
    beast::get_lowest_layer(s).expires_at(std::min(detail::deadline_after(limits.io), whole));
    error_code ignored;
    // Turns off the zero linger set in run. The answer is complete now, so the connection should
    // close normally instead of by a reset.
    beast::get_lowest_layer(s).socket().set_option(asio::socket_base::linger(false, 0), ignored);
    co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    beast::get_lowest_layer(s).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  // A server that answered early leaves sent below length, and then no completion is reported. An
  // empty body gets its final report of 0 of 0 here.
  if (done->sent == length && progress) progress(length, length);
  co_return std::move(done->response);
}

}  // namespace net::client
