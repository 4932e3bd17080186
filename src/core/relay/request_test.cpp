/*
 * Tests the request path from raw bytes to decision: first which heads parse and what the views
 * hold, then the header and query helpers, and last classify over a table of whole requests. The
 * classify rows are written as method, path and header lines, joined into a head, parsed by
 * parse_head and reduced to one short text for comparison. Parsed requests are views, so the bytes
 * behind them have to stay alive while a result is read; several tests keep a named string for
 * that reason.
 */
#include "core/relay/request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "core/relay/http_head.hpp"

namespace core::relay::brindle_case_core_relay_request_test {
namespace {

namespace ip = boost::asio::ip;

// Token and key have the 32 characters that random_id produces. As they use different letters, a
// mix-up of the two path parts would show as a refusal.
const std::string kToken(32, 'a');
const std::string kKey(32, 'b');
const std::string kOrigin = "https://app.brindle.invalid";

// Adds the line ends and the closing blank line itself, so callers pass header lines without them.
// An empty list still gives a complete head.
std::string head(std::string method, std::string path, std::vector<std::string> headers) {
  std::string h = method + " " + path + " HTTP/1.1\r\n";
  for (auto& line : headers) h += line + "\r\n";
  return h + "\r\n";
}

TEST(ParseHead, OnlyWholeHeadsOfHttp1) {
  struct Row {
    std::string bytes;
    bool parses;
  };
  // These sit on both sides of kMaxHeaders: 64 lines must parse, and the same lines with one more
  // must not.
  std::string sixty_four, sixty_five;
  for (int i = 0; i < 64; ++i) sixty_four += "X-" + std::to_string(i) + ": v\r\n";
  sixty_five = sixty_four + "X-last: v\r\n";
  // Every refused row has a single defect, so a failure points at one rule. The accepted rows show
  // that a lower-case method and a head without headers are fine, and that "%20" is not decoded or
  // refused.
  const Row rows[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /a HTTP/1.0\r\n\r\n", true},
      {"get /a?b=c%20 HTTP/1.1\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\n" + sixty_four + "\r\n", true},
      {"GET /a HTTP/1.1\r\n" + sixty_five + "\r\n", false},
      {"GET /a HTTP/1.1\r\nHost: x\r\n", false},          // no blank line
      {"GET /a HTTP/2.0\r\n\r\n", false},
      {"GET /a\r\n\r\n", false},
      {"GET  /a HTTP/1.1\r\n\r\n", false},               // an empty path between two spaces
      {"GET /a b HTTP/1.1\r\n\r\n", false},
      {std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), false},  // a control byte in the path
      {"GET /a\x7f HTTP/1.1\r\n\r\n", false},
      {"G(T /a HTTP/1.1\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nNo colon\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nBad name: v\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nName : v\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nA: b\nC: d\r\n\r\n", false},   // a bare LF inside a value
      {"GET /a HTTP/1.1\r\nA: b\r\n\r\nGET", false},     // more than one head
  };
  for (const auto& row : rows) {
    // The trace is cut to 60 bytes because the rows with 64 headers would flood the output.
    SCOPED_TRACE(row.bytes.substr(0, 60));
    EXPECT_EQ(parse_head(row.bytes).has_value(), row.parses);
  }
}

TEST(ParseHead, KeepsMethodPathAndHeadersAsSent) {
  // The literal is split after \xff because a hex escape takes as many digits as follow, and "b"
  // would be read as one of them. The bytes are a literal and live for the whole program, so the
  // views in req stay valid.
  const auto req = parse_head("pOsT /x/%2F?q=1&r HTTP/1.1\r\nOrigin:  https://a \r\nX-Odd: a\xff" "b\r\n\r\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "pOsT");
  // "%2F" must survive undecoded; as a real slash it would change how classify splits the path.
  EXPECT_EQ(req->path, "/x/%2F?q=1&r");
  ASSERT_EQ(req->headers.size(), 2u);
  EXPECT_EQ(req->headers[0].name, "Origin");
  EXPECT_EQ(req->headers[0].value, "https://a");
  // The one invalid byte becomes the three bytes of U+FFFD in UTF-8, so this value no longer
  // points into the head but into the request's repaired list.
  EXPECT_EQ(req->headers[1].value, "a\xef\xbf\xbd" "b");
}

// Paths and values are checked several bytes at a time: a byte that is
// refused is found at every place in a long one, and bytes that pass (a tab,
// bytes above ASCII, the ends of the ranges) pass everywhere.
TEST(ParseHead, EveryByteOfALongPathAndValueIsChecked) {
  struct Row {
    char byte;
    bool in_path_ok;
    bool in_value_ok;
  };
  // The rows sit on the edges of the accepted ranges: 0x1f, space and "!" at the bottom, "~", 0x7f
  // and 0x80 around the top of ASCII. Tab and space are where the two columns differ, as both are
  // allowed inside a value but not in a path.
  const Row rows[] = {
      {'\x00', false, false}, {'\x01', false, false}, {'\t', false, true},   {'\x1f', false, false},
      {' ', false, true},     {'!', true, true},      {'~', true, true},     {'\x7f', false, false},
      {'\x80', true, true},   {'\xfe', true, true},   {'\xff', true, true},
  };
  const std::string path(40, 'p'), value(40, 'v');
  for (const auto& row : rows) {
    // Starts at 1 so that the path keeps its leading slash. The value has 40 bytes, so at 39 the
    // byte under test is its last one; the path is one byte longer and never has its last byte
    // replaced.
    for (std::size_t at = 1; at < path.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << "byte " << int(static_cast<unsigned char>(row.byte)) << " at " << at);
      std::string p = "/" + path, v = value;
      p[at] = row.byte;
      v[at] = row.byte;
      // The temporary head dies at the end of this statement, which is fine because only
      // has_value() is read. The value check below reads a view and needs its bytes in a named
      // string.
      EXPECT_EQ(parse_request_head("GET " + p + " HTTP/1.1\r\n\r\n").has_value(), row.in_path_ok);
      // A value's blanks at its ends are trimmed, not refused.
      const std::string bytes = "GET / HTTP/1.1\r\nX: " + v + "\r\n\r\n";
      const auto got = parse_request_head(bytes);
      ASSERT_EQ(got.has_value(), row.in_value_ok);
      if (got) {
        // A blank in the last place, at 39, is trimmed away and leaves the first 39 bytes. In any
        // other place it lies inside the value and must come back untouched.
        EXPECT_EQ(got->headers.at(0).value, at + 1 == v.size() && (row.byte == ' ' || row.byte == '\t')
                                                       ? v.substr(0, at) : v);
      }
    }
  }
}

TEST(HeaderHasToken, TokensInCommaListsInAnyCase) {
  struct Row {
    Headers headers;
    bool want;
  };
  // Each list entry is compared whole, so "upgraded" is no match for "upgrade". The third row
  // needs the search to go on past the first header of that name.
  const Row rows[] = {
      {{{"cOnNeCtIoN", "keep-alive, Upgrade"}}, true},
      {{{"Connection", "  UPGRADE  "}}, true},
      {{{"Connection", "keep-alive"}, {"Connection", "upgrade"}}, true},  // a repeated header
      {{{"Connection", "keep-alive,upgraded"}}, false},
      {{{"Connection", "keep-alive"}}, false},
      {{{"Upgrade", "upgrade"}}, false},  // another header's name
      {{{"Connection", ""}}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(header_has_token(row.headers, "connection", "upgrade"), row.want);
  const Headers two = {{"Origin", "a"}, {"origin", "b"}};
  // first_header stops at the earliest match in any case, unlike header_has_token, which reads on
  // through repeated headers.
  EXPECT_EQ(first_header(two, "ORIGIN"), "a");
  EXPECT_FALSE(first_header(two, "host"));
}

TEST(JoinRequestBytes, TheFirstParameterRaw) {
  EXPECT_EQ(join_request_bytes("/rtc?x=1&join_request=abcd"), 4u);
  // An empty parameter and a missing one both give 0, so the result cannot tell them apart.
  EXPECT_EQ(join_request_bytes("/rtc?join_request="), 0u);
  EXPECT_EQ(join_request_bytes("/rtc"), 0u);
  // Six raw bytes are counted for "%41%42", which would be two if decoded, and the second
  // parameter is ignored.
  EXPECT_EQ(join_request_bytes("/rtc?join_request=%41%42&join_request=zz"), 6u);
  EXPECT_EQ(join_request_bytes("/rtc?xjoin_request=ab"), 0u);
}

struct Outcome {
  std::string kind;  // refuse STATUS [cors] | preflight | http METHOD ROUTE TARGET | ws ROUTE TARGET KEY
  bool operator==(const Outcome&) const = default;
};
// gtest finds this operator through the type's namespace and uses it to print both sides of a
// failed comparison.
std::ostream& operator<<(std::ostream& o, const Outcome& x) { return o << x.kind; }

// The upstream is left out of the text, so the rows below do not check which upstream a forward
// carries. The final std::get throws if the decision holds a kind not handled above it.
Outcome describe(const RelayDecision& d) {
  if (auto* r = std::get_if<Refuse>(&d)) return {"refuse " + std::to_string(r->status) + (r->cors ? " cors" : "")};
  if (std::holds_alternative<Preflight>(d)) return {"preflight"};
  if (auto* h = std::get_if<HttpForward>(&d)) return {"http " + h->method + " " + h->route + " " + h->target};
  const auto& w = std::get<WebSocketForward>(d);
  return {"ws " + w.route + " " + w.target + " " + w.key};
}

TEST(Classify, EveryRowOfTheRequestTable) {
  auto client = net::client::build_client(net::NetConfig{});
  ASSERT_TRUE(client);
  // Both tables use the same key, so one base path serves either, and a row picks its table by
  // pointer.
  SessionTable pinned;
  pinned.emplace(kKey, *RelayUpstream::pinned("https://h.example", *client));
  SessionTable direct;
  direct.emplace(kKey, *RelayUpstream::direct({ip::make_address("127.0.0.1"), 9000}, net::NetConfig::make(true)));
  const SessionTable empty;
  const std::string base = "/" + kToken + "/" + kKey;
  const std::string origin = "Origin: " + kOrigin;
  // A complete upgrade request from which rows take away or replace one header at a time. The
  // blanks around "k==" are there to show that the key comes out trimmed.
  const std::vector<std::string> ws = {origin, "Upgrade: websocket", "Connection: keep-alive, Upgrade",
                                       "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key:  k== "};
  // The list is taken by value, so ws itself stays unchanged for the rows that follow.
  auto with = [&](std::vector<std::string> hs, std::string line) {
    hs.push_back(std::move(line));
    return hs;
  };
  auto without = [&](std::vector<std::string> hs, std::string_view prefix) {
    // Lines are dropped by a case-sensitive prefix. "Upgrade" removes the Upgrade line but not the
    // Connection line, which has the word only in its value.
    std::erase_if(hs, [&](const std::string& h) { return h.starts_with(prefix); });
    return hs;
  };
  // "wss://" + "h.example" + "/lk" + "/" + this + "?q" is 65,534 bytes.
  const std::string long_rest(65'534 - 6 - 9 - 3 - 1 - 2, 'x');

  struct Row {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string want;
    // Null stands for the pinned table, which most rows use.
    const SessionTable* sessions = nullptr;
    bool no_origin = false;
  };
  // Refusals with "cors" passed the token, key and origin checks; those without it failed at or
  // before them. The two pinned limit rows use an unknown route on purpose: 65,534 bytes pass the
  // length check and end in 404, while 65,535 stop at 414. The direct row sends the longer path
  // and still gets 404.
  const Row rows[] = {
      {"websocket", "GET", base + "/rtc/v1?x=1", ws, "ws /rtc/v1 /rtc/v1?x=1 k=="},
      {"websocket, old route", "GET", base + "/rtc", ws, "ws /rtc /rtc k=="},
      {"websocket version 8", "GET", base + "/rtc/v1", with(without(ws, "Sec-WebSocket-Version"), "Sec-WebSocket-Version: 8"), "refuse 400 cors"},
      {"websocket version with blanks", "GET", base + "/rtc/v1", with(without(ws, "Sec-WebSocket-Version"), "Sec-WebSocket-Version:  13 "), "ws /rtc/v1 /rtc/v1 k=="},
      {"websocket without a key", "GET", base + "/rtc", without(ws, "Sec-WebSocket-Key"), "refuse 400 cors"},
      {"websocket without upgrade", "GET", base + "/rtc", without(ws, "Upgrade"), "refuse 400 cors"},
      {"websocket without connection upgrade", "GET", base + "/rtc", with(without(ws, "Connection"), "Connection: keep-alive"), "refuse 400 cors"},
      {"websocket by POST", "POST", base + "/rtc", ws, "refuse 405 cors"},
      {"root", "GET", base, {origin}, "http GET / /"},
      {"root with a slash", "GET", base + "/", {origin}, "http GET / /"},
      {"root with a query", "GET", base + "/?x=1", {origin}, "http GET / /?x=1"},
      {"root with an empty query", "GET", base + "?", {origin}, "http GET / /?"},
      {"root by HEAD", "HEAD", base, {origin}, "http HEAD / /"},
      {"root by POST", "POST", base, {origin}, "refuse 405 cors"},
      {"validate", "GET", base + "/rtc/validate?access_token=t", {origin}, "http GET /rtc/validate /rtc/validate?access_token=t"},
      {"validate v1", "GET", base + "/rtc/v1/validate", {origin}, "http GET /rtc/v1/validate /rtc/v1/validate"},
      {"validate by POST", "POST", base + "/rtc/validate", {origin}, "refuse 405 cors"},
      {"validate by HEAD", "HEAD", base + "/rtc/validate", {origin}, "refuse 405 cors"},
      {"validate with a trailing slash", "GET", base + "/rtc/validate/", {origin}, "refuse 404 cors"},
      {"routes keep their case", "GET", base + "/RTC", {origin}, "refuse 404 cors"},
      {"preflight", "OPTIONS", base + "/anything/at/all", {origin}, "preflight"},
      {"preflight with a wrong token", "OPTIONS", "/" + std::string(32, 'c') + "/" + kKey, {origin}, "refuse 404"},
      {"no leading slash", "GET", "*", {origin}, "refuse 400"},
      {"an empty path part", "GET", "?x", {origin}, "refuse 400"},
      {"wrong token, right length", "GET", "/" + std::string(31, 'a') + "c/" + kKey, {origin}, "refuse 404"},
      {"wrong token, other length", "GET", "/" + kToken + "a/" + kKey, {origin}, "refuse 404"},
      {"token only", "GET", "/" + kToken, {origin}, "refuse 404"},
      {"unknown key", "GET", "/" + kToken + "/" + std::string(32, 'c'), {origin}, "refuse 404"},
      {"no session at all", "GET", base, {origin}, "refuse 404", &empty},
      {"no Origin", "GET", base, {}, "refuse 403"},
      {"another Origin", "GET", base, {"Origin: https://evil.example"}, "refuse 403"},
      {"Origin differs in case", "GET", base, {"Origin: HTTPS://app.brindle.invalid"}, "refuse 403"},
      {"first Origin right", "GET", base, {origin, "Origin: https://evil.example"}, "http GET / /"},
      {"first Origin wrong", "GET", base, {"Origin: https://evil.example", origin}, "refuse 403"},
      {"no page origin", "GET", base, {origin}, "refuse 403", nullptr, true},
      {"an unknown route", "GET", base + "/other", {origin}, "refuse 404 cors"},
      {"pinned URL at its limit", "GET", base + "/" + long_rest + "?q", {origin}, "refuse 404 cors"},
      {"pinned URL one byte over", "GET", base + "/" + long_rest + "x?q", {origin}, "refuse 414 cors"},
      {"direct has no URL limit", "GET", base + "/" + long_rest + "x?q", {origin}, "refuse 404 cors", &direct},
      {"direct websocket", "GET", base + "/rtc/v1", ws, "ws /rtc/v1 /rtc/v1 k==", &direct},
  };
  const std::optional<std::string> page = kOrigin;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Kept in a named string because req holds views into it until classify returns.
    const std::string bytes = head(row.method, row.path, row.headers);
    const auto req = parse_head(bytes);
    // Even "*" and "?x" have to parse as heads, so their 400 comes from classify and not from the
    // parser.
    ASSERT_TRUE(req);
    // An absent page origin must refuse even the right Origin header, which is what the row with
    // no_origin checks.
    const auto got = classify(*req, kToken, row.sessions ? *row.sessions : pinned,
                              row.no_origin ? std::nullopt : page);
    EXPECT_EQ(describe(got), Outcome{row.want});
  }
}

}  // namespace
}  // namespace core::relay
