#include "core/relay/upstream.hpp"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/relay/answers.hpp"
#include "net/client.hpp"
#include "proto/text.hpp"

namespace core::relay {

namespace {

// An optional "+", then digits of `base`, fitting in 64 bits.
std::optional<std::uint64_t> read_number(std::string_view s, int base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::expected<std::string, std::string> decode_chunks(std::string_view raw) {
  const std::string bad = "bad chunked body";
  std::string body;
  for (;;) {
    const auto eol = raw.find("\r\n");
    if (raw.size() < 2 || eol == std::string_view::npos) return std::unexpected(bad);
    std::string_view line = raw.substr(0, eol);
    if (!proto::text::is_utf8(line)) return std::unexpected(bad);
    if (const auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    const auto size = read_number(proto::text::trim(line), 16);
    if (!size) return std::unexpected(bad);
    raw.remove_prefix(eol + 2);
    if (*size == 0) return body;
    // The two bytes after the data are skipped, not checked.
    if (raw.size() < 2 || *size > raw.size() - 2) return std::unexpected(bad);
    body.append(raw.substr(0, *size));
    raw.remove_prefix(*size + 2);
  }
}

UpstreamResponse status_only(std::uint16_t status) { return UpstreamResponse{status, std::nullopt, {}}; }

asio::awaitable<UpstreamResult> forward_pinned(const Pinned& up, std::string_view method, std::string_view target,
                                               std::string_view route) {
  namespace http = boost::beast::http;
  // The root is the media server's health probe; its query means nothing there.
  const std::string url = route == "/" ? fmt::format("https://{}/healthz", up.authority)
                                       : fmt::format("https://{}{}{}", up.authority, up.base_path, target);
  const bool head = method == "HEAD";
  net::client::OutboundRequest req;
  req.method = head ? http::verb::head : http::verb::get;
  req.url = url;
  req.purpose = std::string(kHttpPurpose);
  req.limit = kUpstreamLimit;
  auto got = co_await net::client::send(up.client, std::move(req));
  if (!got) {
    const auto status = status_for_error(got.error());
    base::log::info(kRelayTarget, "relay pinned upstream HTTP failed",
                    {{"route", route}, {"status", status}, {"error", to_string(got.error())}});
    co_return status_only(status);
  }
  UpstreamResponse out;
  out.status = got->status;
  out.content_type = printable_or_none(std::move(got->content_type));
  if (!head) out.body.assign(got->body.begin(), got->body.end());
  co_return out;
}

}  // namespace

namespace {

void append(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

void append_number(fmt::memory_buffer& out, unsigned v) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// "1.2.3.4:80", "[::1]:80" into `out`; an IPv4 address by its bytes, with no
// format string to read for every request.
void append_address(fmt::memory_buffer& out, const tcp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i) out.push_back('.');
      append_number(out, b[i]);
    }
  } else {
    out.push_back('[');
    append(out, a.to_string());
    out.push_back(']');
  }
  out.push_back(':');
  append_number(out, e.port());
}

const RawHeader* find_header(const RawHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h;
  }
  return nullptr;
}

// The first header of that name (any case), trimmed, as sent. Invalid UTF-8
// stays as it is: what is looked for here is ASCII, which it never matches,
// as the text made from it would not.
std::optional<std::string_view> header_view(const RawHeaders& headers, std::string_view name) {
  if (const RawHeader* h = find_header(headers, name)) return proto::text::trim(h->value);
  return std::nullopt;
}

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

std::string address_text(const tcp::endpoint& e) {
  fmt::memory_buffer out;
  append_address(out, e);
  return fmt::to_string(out);
}

asio::awaitable<UpstreamResult> forward_direct(const Direct& up, std::string_view method, std::string_view target,
                                               SocketDeadline* deadline, std::chrono::steady_clock::duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  // Built on the stack before the connect: the request is short, bar a long
  // query, and the connect has then had the longest to finish.
  fmt::memory_buffer request;
  append(request, method);
  request.push_back(' ');
  append(request, target);
  append(request, " HTTP/1.1\r\nHost: ");
  append_address(request, up.address);
  append(request, "\r\nUser-Agent: ");
  append(request, kRelayUserAgent);
  append(request, "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  tcp::socket socket(ex);
  // The watch ends before the socket goes, however this ends.
  struct Unwatch {
    SocketDeadline* d;
    ~Unwatch() {
      if (d) d->disarm();
    }
  } unwatch{deadline};
  if (deadline) deadline->arm(socket, limit);
  // One write of a small request, then reads to the end: Nagle never holds
  // anything back here, so the socket keeps its defaults.
  if (const auto oec = sock::open(socket, up.address.protocol())) co_return std::unexpected(oec.message());
  if (const auto cec = sock::start_connect(socket, up.address)) co_return std::unexpected(cec.message());
  // On a connection still being made the write waits for it; a refused or
  // failed one fails the write with the connect's own error.
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(request.data(), request.size()),
                                             asio::as_tuple(asio::deferred));
  if (wec) co_return std::unexpected(wec.message());
  auto data = co_await read_to_end_capped(socket, kUpstreamLimit, base::one_thread(ex));
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return parse_upstream_response(*data, method == "HEAD");
}

std::optional<std::string> printable_or_none(std::optional<std::string> v) {
  if (v && !printable(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> header_value(const RawHeaders& headers, std::string_view name) {
  if (const RawHeader* h = find_header(headers, name)) return std::string(proto::text::trim(lossy_utf8(h->value)));
  return std::nullopt;
}

std::expected<UpstreamResponse, std::string> parse_upstream_response(std::string_view data, bool is_head) {
  auto head = parse_response_head(data);
  if (!head) return std::unexpected(std::string("malformed upstream response head"));
  UpstreamResponse out;
  out.status = head->status ? head->status : 502;
  // Only printable ASCII is passed on, so the bytes as sent are checked
  // without making text of them first.
  if (const auto type = header_view(head->headers, "content-type"); type && printable(*type))
    out.content_type.emplace(*type);
  // A HEAD's length and coding describe a body that is not there.
  if (is_head) return out;
  const std::string_view raw = data.substr(head->length);
  const auto coding = header_view(head->headers, "transfer-encoding");
  if (coding && iequals(*coding, "chunked")) {
    auto body = decode_chunks(raw);
    if (!body) return std::unexpected(std::move(body.error()));
    out.body = std::move(*body);
    return out;
  }
  if (const auto length = header_view(head->headers, "content-length")) {
    if (const auto n = read_number(*length, 10)) {
      if (*n > raw.size()) return std::unexpected(std::string("short upstream body"));
      out.body.assign(raw.substr(0, *n));
      return out;
    }
  }
  out.body.assign(raw);
  return out;
}

asio::awaitable<UpstreamResult> forward_http(const RelayUpstream& upstream, std::string_view method,
                                             std::string_view target, std::string_view route) {
  if (const auto* p = upstream.as_pinned()) co_return co_await forward_pinned(*p, method, target, route);
  co_return co_await forward_direct(*upstream.as_direct(), method, target);
}

}  // namespace core::relay
