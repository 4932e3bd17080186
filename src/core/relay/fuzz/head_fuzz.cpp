// Fuzz target: bytes a page sends as its request head, through the head
// parser and the classification against a fixed token and session. Besides
// not crashing: whatever passes keeps a path with no space or control byte
// (it is written on a direct upstream's request line), at most 64 headers,
// and a forwarded target that starts with its route.
#include "core/relay/http_head.hpp"
#include "core/relay/request.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";

const core::relay::SessionTable& sessions() {
  static const core::relay::SessionTable table = [] {
    core::relay::SessionTable t;
    net::NetConfig open = net::NetConfig::make(true);
    t.emplace(kKey, *core::relay::RelayUpstream::direct({boost::asio::ip::make_address("127.0.0.1"), 9}, open));
    return t;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::relay;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto req = parse_head(bytes);
  if (!req) return 0;
  require(req->headers.size() <= kMaxHeaders);
  for (const unsigned char c : req->path) require(c > 0x20 && c != 0x7f);
  const std::optional<std::string> origin = std::string("https://app.example");
  const auto d = classify(*req, kToken, sessions(), origin);
  if (const auto* h = std::get_if<HttpForward>(&d)) {
    require(h->target.starts_with(h->route));
    require(h->method == "GET" || h->method == "HEAD");
    for (const unsigned char c : h->target) require(c > 0x20 && c != 0x7f);
  }
  if (const auto* w = std::get_if<WebSocketForward>(&d)) {
    require(w->target.starts_with(w->route));
    for (const unsigned char c : w->target) require(c > 0x20 && c != 0x7f);
  }
  (void)join_request_bytes(req->path);
  return 0;
}
