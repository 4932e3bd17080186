/*
 * Turns the bytes of one page request into a decision the relay can act on. parse_head yields
 * views into those bytes, and classify splits the path into token, session key and route, then
 * checks them in that order together with the page's origin. The small header and query helpers
 * work on the same views without copying. A decision owns its strings and its upstream, so it may
 * outlive the head and the session table, while a RelayRequest may not outlive the head.
 */
#include "core/relay/request.hpp"

#include <array>
#include <span>

#include "core/relay/http_head.hpp"
#include "proto/text.hpp"

namespace core::relay {

namespace {

// Every byte is compared, so the time does not tell how much of a guess was right.
bool same_token(std::string_view got, std::string_view token) {
  // Leaving early here gives away a length at most, and tokens made by random_id all have 32
  // digits.
  if (got.size() != token.size()) return false;
  unsigned char diff = 0;
  // Equal bytes XOR to 0, and OR keeps any bit that differed, so one mismatch anywhere leaves diff
  // non-zero.
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ token[i]);
  return diff == 0;
}

constexpr std::array<std::string_view, 2> kWebSocketRoutes = {"/rtc/v1", "/rtc"};
constexpr std::array<std::string_view, 2> kValidateRoutes = {"/rtc/v1/validate", "/rtc/validate"};

// Matches the whole rest, so "/rtc/" is no route. The view returned is the table's own literal,
// not a part of the request.
std::optional<std::string_view> find_route(std::span<const std::string_view> table, std::string_view rest) {
  for (const auto r : table) {
    if (r == rest) return r;
  }
  return std::nullopt;
}

std::string make_target(std::string_view route, const std::optional<std::string_view>& query) {
  std::string t(route);
  // A present but empty query still adds "?", so "/rtc?" is passed on unchanged.
  if (query) {
    t += '?';
    t += *query;
  }
  return t;
}

}  // namespace

std::optional<RelayRequest> parse_head(std::string_view head) {
  auto parsed = parse_request_head(head);
  if (!parsed) return std::nullopt;
  RelayRequest req(parsed->method, parsed->path, std::move(parsed->headers));
  // Valid text (nearly every value) is taken as it is, not copied.
  for (auto& h : req.headers) {
    // The view points into a list node, which keeps its address as more values are added in front;
    // strings in a growing vector could move and leave it dangling.
    if (!proto::text::is_utf8(h.value)) h.value = req.repaired.emplace_front(lossy_utf8(h.value));
  }
  return req;
}

bool header_has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& h : headers) {
    if (!iequals(h.name, name)) continue;
    std::string_view rest = h.value;
    for (;;) {
      const auto comma = rest.find(',');
      // With no comma left, the npos count takes the remainder as the last item. "keep-alive,
      // Upgrade" is thus compared as "keep-alive" and then "Upgrade".
      if (iequals(proto::text::trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::size_t join_request_bytes(std::string_view target) {
  static constexpr std::string_view kParam = "join_request=";
  const auto q = target.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view rest = target.substr(q + 1);
  for (;;) {
    const auto amp = rest.find('&');
    const auto item = rest.substr(0, amp);
    // The name must open the item, so "xjoin_request=ab" does not match. The length is that of the
    // undecoded value: "%41" counts as 3.
    if (item.starts_with(kParam)) return item.size() - kParam.size();
    if (amp == std::string_view::npos) return 0;
    rest.remove_prefix(amp + 1);
  }
}

// The order decides the answer: token and key come first, then the origin, then the method and
// route. Refusals set cors only once the origin has matched, so a caller with a wrong token, key
// or origin gets a bare status. The session table must stay unchanged during the call, since the
// entry found is used by reference.
RelayDecision classify(const RelayRequest& req, std::string_view token, const SessionTable& sessions,
                       const std::optional<std::string>& page_origin) {
  std::string_view path = req.path;
  std::optional<std::string_view> query;
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (path.empty() || path.front() != '/') return Refuse{400, false};

  std::string_view after = path.substr(1);
  const auto slash1 = after.find('/');
  if (!same_token(after.substr(0, slash1), token)) return Refuse{404, false};
  if (slash1 == std::string_view::npos) return Refuse{404, false};
  after.remove_prefix(slash1 + 1);
  const auto slash2 = after.find('/');
  const std::string_view key = after.substr(0, slash2);
  // The rest keeps its leading slash: "/<token>/<key>/rtc" gives "/rtc", and a path that ends at
  // the key gives an empty rest.
  const std::string_view rest = slash2 == std::string_view::npos ? std::string_view() : after.substr(slash2);
  const auto session = sessions.find(key);
  if (session == sessions.end()) return Refuse{404, false};

  const auto origin = first_header(req.headers, "origin");
  if (!origin || !page_origin || *origin != *page_origin) return Refuse{403, false};

  // Answered before the route is looked at, so a preflight for an unknown route succeeds too.
  if (req.method == "OPTIONS") return Preflight{};

  const RelayUpstream& upstream = session->second;
  if (const auto* p = upstream.as_pinned()) {
    // The length of the wss:// URL the bridge would build.
    const std::size_t url = 6 + p->authority.size() + p->base_path.size() + rest.size() + (query ? 1 + query->size() : 0);
    // Checked ahead of the route, so an overlong unknown path gets 414 instead of 404. A direct
    // upstream has no such limit.
    if (url > kMaxPinnedUrl) return Refuse{414, true};
  }

  const bool wants_websocket =
      header_has_token(req.headers, "upgrade", "websocket") && header_has_token(req.headers, "connection", "upgrade");

  if (const auto route = find_route(kWebSocketRoutes, rest)) {
    if (req.method != "GET") return Refuse{405, true};
    if (!wants_websocket) return Refuse{400, true};
    const auto version = first_header(req.headers, "sec-websocket-version");
    if (!version || proto::text::trim(*version) != "13") return Refuse{400, true};
    const auto key_value = first_header(req.headers, "sec-websocket-key");
    if (!key_value) return Refuse{400, true};
    return WebSocketForward{make_target(*route, query), std::string(proto::text::trim(*key_value)), upstream,
                            std::string(*route)};
  }
  if (const auto route = find_route(kValidateRoutes, rest)) {
    if (req.method != "GET") return Refuse{405, true};
    return HttpForward{make_target(*route, query), upstream, "GET", std::string(*route)};
  }
  // Both spellings of the root become the target "/". HEAD is accepted here but not on the
  // validate routes.
  if (rest.empty() || rest == "/") {
    if (req.method != "GET" && req.method != "HEAD") return Refuse{405, true};
    return HttpForward{make_target("/", query), upstream, std::string(req.method), "/"};
  }
  return Refuse{404, true};
}

}  // namespace core::relay
