#pragma once
// What one page request is: the head parsed, then classified against the
// relay token, the session table and the page origin into a refusal, a CORS
// preflight, a plain HTTP request for the media server or a websocket upgrade.
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/relay/http_head.hpp"
#include "core/relay/relay.hpp"

namespace core::relay {

// The head's own headers, with every value made text (invalid UTF-8 became
// U+FFFD) in place.
using Header = RawHeader;
using Headers = RawHeaders;

// Views into the head it was parsed from, which must outlive it; only a value
// made text is held by the request itself. Moved, never copied: a copy's
// views would point into the other's repaired values.
struct RelayRequest {
  std::string_view method;  // case kept
  std::string_view path;    // query included, not decoded
  Headers headers;
  std::forward_list<std::string> repaired;  // nodes stay put when moved

  RelayRequest(std::string_view m, std::string_view p, Headers h) : method(m), path(p), headers(std::move(h)) {}
  RelayRequest(RelayRequest&&) = default;
  RelayRequest& operator=(RelayRequest&&) = default;
  RelayRequest(const RelayRequest&) = delete;
  RelayRequest& operator=(const RelayRequest&) = delete;
};

// The head through its blank line; nothing unless it is one complete head.
std::optional<RelayRequest> parse_head(std::string_view head);

struct Refuse {
  std::uint16_t status = 0;
  bool cors = false;
};
struct Preflight {};
struct HttpForward {
  std::string target;  // the route, then "?" and the query when there was one
  RelayUpstream upstream;
  std::string method;  // "GET" or "HEAD"
  std::string route;
};
struct WebSocketForward {
  std::string target;
  std::string key;  // the page's Sec-WebSocket-Key, trimmed
  RelayUpstream upstream;
  std::string route;
};
using RelayDecision = std::variant<Refuse, Preflight, HttpForward, WebSocketForward>;

// The longest URL built for a pinned upstream.
inline constexpr std::size_t kMaxPinnedUrl = 65'534;

RelayDecision classify(const RelayRequest& req, std::string_view token, const SessionTable& sessions,
                       const std::optional<std::string>& page_origin);

// The byte length of the first join_request parameter's raw value, or 0.
std::size_t join_request_bytes(std::string_view target);
// Whether a header of that name (any case) lists `token` (any case) among its
// comma-separated items.
bool header_has_token(const Headers& headers, std::string_view name, std::string_view token);
// The first header of that name (any case); later ones are not looked at.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

}  // namespace core::relay
