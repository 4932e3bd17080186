/*
 * Composes the bytes of an answer, picks the status that stands for a failed upstream step, and
 * ends a connection so that the answer still arrives. Nothing is kept between calls: the text
 * functions return strings or views of literals, and the coroutines work on a socket the caller
 * owns. A refusal goes through them in order: build_answer for the text, write_all to send it,
 * then linger_close. That last one must come after the write has ended, since it shuts the sending
 * side first and leaves the socket closed on both of its return paths.
 */
#include "core/relay/answers.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <charconv>

namespace core::relay {

// A code without a case gets the word "Status", so the status line has a reason whatever the
// number. The views point at literals and may be kept.
std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string build_answer(std::uint16_t status, const std::optional<std::string>& content_type, std::string_view body,
                         bool omit_body, std::string_view extra1, std::string_view extra2) {
  // One allocation: every piece is appended to room taken once.
  static constexpr std::string_view kHttp = "HTTP/1.1 ", kType = "Content-Type: ", kLength = "Content-Length: ",
                                    kTail = "Connection: close\r\n\r\n", kNoStore = "Cache-Control: no-store\r\n",
                                    kCrlf = "\r\n";
  const std::string_view reason = reason_phrase(status);
  // The largest 64-bit size has 20 digits, so to_chars cannot run out of room and its error is not
  // looked at.
  char digits[24];
  const auto length_end = std::to_chars(digits, digits + sizeof digits, body.size()).ptr;
  const std::string_view length(digits, static_cast<std::size_t>(length_end - digits));
  std::string out;
  // The sum is an upper bound: the 6 covers the space and up to five digits of a 16-bit status
  // ("200 " uses four), and each 2 is a CRLF. A piece appended below but not counted here may cost
  // a second allocation.
  out.reserve(kHttp.size() + 6 + reason.size() + 2 + (content_type ? kType.size() + content_type->size() + 2 : 0) +
              kLength.size() + length.size() + 2 + kNoStore.size() + extra1.size() + extra2.size() + kTail.size() +
              (omit_body ? 0 : body.size()));
  char code[8];
  const auto code_end = std::to_chars(code, code + sizeof code, status).ptr;
  out.append(kHttp).append(code, code_end).append(1, ' ').append(reason).append(kCrlf);
  if (content_type) out.append(kType).append(*content_type).append(kCrlf);
  out.append(kLength).append(length).append(kCrlf).append(kNoStore).append(extra1).append(extra2).append(kTail);
  if (!omit_body) out.append(body);
  return out;
}

std::string cors_lines(const std::optional<std::string>& page_origin) {
  if (!page_origin) return {};
  return fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", *page_origin);
}

namespace {

// Folds only A to Z, whatever the locale; other bytes must match exactly. An empty word is found
// in any text.
bool contains_ascii_nocase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < word.size() && same; ++j) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lower(text[i + j]) == lower(word[j]);
    }
    if (same) return true;
  }
  return false;
}

// The status in "HTTP error: 403 Forbidden", as the websocket layer words a
// refused upgrade: exactly three characters, a "+" allowed first.
std::optional<std::uint16_t> refused_status(std::string_view text) {
  static constexpr std::string_view kPrefix = "HTTP error: ";
  // Only the first prefix counts: "HTTP error: 500 then HTTP error: 404" gives 500.
  const auto at = text.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view three = text.substr(at + kPrefix.size());
  if (three.size() < 3) return std::nullopt;
  three = three.substr(0, 3);
  // from_chars takes no plus sign, so it is dropped first. At most two digits then remain, and
  // "+40" falls out as 40 at the range check.
  if (three.front() == '+') three.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(three.data(), three.data() + three.size(), value);
  // All the characters kept must be digits: "40x" stops early and gives none, while "4031" was
  // already cut to 403.
  if (ec != std::errc() || end != three.data() + three.size()) return std::nullopt;
  if (value < 400 || value > 599) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::uint16_t status_for_error(const net::NetError& e) {
  using K = net::NetError::Kind;
  switch (e.kind()) {
    // The wording alone tells an overlong URL from other bad ones, so rewording that error text
    // would turn the 414 into a 502.
    case K::InvalidUrl: return contains_ascii_nocase(e.text(), "too long") ? 414 : 502;
    case K::Timeout: return 504;
    case K::Status: {
      // The range is checked before the cast, so narrowing cannot change the number. An upstream
      // 503 passes through; 302 and 600 become 502.
      const auto c = e.number();
      return c >= 400 && c <= 599 ? static_cast<std::uint16_t>(c) : 502;
    }
    case K::WebSocket:
    case K::Http: return refused_status(e.text()).value_or(502);
    default: return 502;
  }
}

asio::awaitable<boost::system::error_code> write_all(tcp::socket& s, std::string_view bytes) {
  // as_tuple hands the error back as a value instead of throwing it. The bytes are not copied, so
  // their owner must keep them until this ends.
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::deferred));
  co_return ec;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // The result is dropped, so a wait cut short by cancellation returns just like one that ran its
  // time.
  co_await t.async_wait(asio::as_tuple(asio::deferred));
}

asio::awaitable<boost::system::error_code> linger_close(tcp::socket& socket, std::chrono::milliseconds linger) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // With the sending side not shut in order there is nothing to linger for: close at once and
  // report why.
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return ec;
  }
  // The page may still be sending its request: reading it for a moment lets
  // our answer reach it instead of a reset.
  auto drain = [&socket]() -> asio::awaitable<void> {
    std::string sink(kLingerRead, '\0');
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      // The last read is cut to what remains, so the total never passes kLingerBytes and no read
      // is asked for zero bytes.
      auto [rec, n] = co_await socket.async_read_some(
          asio::buffer(sink.data(), std::min(kLingerRead, kLingerBytes - dropped)), asio::as_tuple(asio::deferred));
      dropped += n;
      if (rec || n == 0) break;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, linger);
  // Whichever side ends first cancels the other, and both have finished before this resumes. The
  // drain reaches the socket through its closure, so the closure needs a name that outlives the
  // wait.
  co_await (drain() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return boost::system::error_code{};
}

}  // namespace core::relay
