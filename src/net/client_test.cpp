/*
 * Runs the client over TLS against two kinds of peer: an nginx whose answers echo what it
 * received, and a scripted server that writes exact bytes. The fixtures build their clients from a
 * config that pins the peer's certificate key, then block on the `send` coroutine through a
 * two-thread runtime. Connection reuse is seen from both ends: the client counts its idle
 * connections, and the peer counts the requests or connections it got. URL checks, header rules
 * and time allowances are tested from the values alone, without an answer from a peer.
 */
#include "net/client.hpp"

#include "base/log.hpp"
#include "net/test_nginx_suite.hpp"
#include "net/test_peers.hpp"

#include <gtest/gtest.h>

namespace brindle_case_net_client_test {
namespace {

using namespace net;
using namespace net::client;
using namespace net::testing;
namespace http = boost::beast::http;

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// `$connection_requests` counts the requests on one connection, so `cr=1` means a fresh connection
// and `cr=2` a reused one. The brackets make an absent header show as `[]`. In `/small` the size
// limit is applied before `return` runs, so a larger upload gets 413 and not "taken".
const char* kLocations = R"(
    location = /echo {
      return 200 "cr=$connection_requests accept=[$http_accept] ua=[$http_user_agent] xbc=[$http_x_brindle_client] auth=[$http_authorization] ct=[$content_type] method=$request_method host=[$http_host]";
    }
    location = /redirect { return 302 https://elsewhere.test/; }
    location = /missing { return 404 "not here"; }
    location = /ten { return 200 "0123456789"; }
    location = /small { client_max_body_size 1k; return 200 "taken"; }
)";

// Passes itself to the suite as a template argument, which lets the base reach `kFolder` and
// `locations()` without virtual calls.
class NginxTest : public NginxSuite<NginxTest> {
 public:
  static constexpr const char* kFolder = "nginx";
  static std::string locations(const fs::path&) { return kLocations; }

 protected:
  // Without a pin argument the certificate's own pin is used, which is what gets a self-signed
  // certificate accepted. No user agent is set here, so the echo shows `ua=[]`.
  NetClient make(std::optional<std::string> pin = std::nullopt, ClientLimits limits = {}) {
    auto cfg = config_for("peer.test", port(), pin.value_or(cert().pin));
    cfg.client_header = "brindle 1.2.3";
    auto c = build_client(cfg, limits);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  // Blocks the test's thread until the coroutine ends, so `c` outlives the call although it is
  // passed by reference.
  std::expected<OutboundResponse, NetError> call(const NetClient& c, OutboundRequest req) {
    return run(rt_, send(c, std::move(req)));
  }
  // The URL names no port; the one given to `config_for` leads to the nginx. Method, body and
  // timeout keep their defaults: a GET without a body, under the client's total limit.
  static OutboundRequest request(std::string path, std::uint64_t limit = 65'536) {
    OutboundRequest r;
    r.url = "https://peer.test" + path;
    r.purpose = "test";
    r.limit = limit;
    return r;
  }

  // With a single thread, the test of one connection serving several threads would prove nothing.
  base::Runtime rt_{2};
};

TEST_F(NginxTest, ReusesThePooledConnectionAndSendsTheFixedHeaders) {
  auto c = make();
  auto first = call(c, request("/echo"));
  ASSERT_TRUE(first.has_value()) << to_string(first.error());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(text(first->body),
            "cr=1 accept=[*/*] ua=[] xbc=[brindle 1.2.3] auth=[] ct=[] method=GET host=[peer.test]");
  EXPECT_EQ(first->content_type, "text/plain");
  // The connection is back in the pool by the time the call returns, so the count can be checked
  // without waiting.
  EXPECT_EQ(c.idle_connections(), 1u);

  auto req = request("/echo");
  req.method = http::verb::post;
  req.bearer = base::SecretString("tok-1");
  req.body = JsonBody{bytes(R"({"a":1})")};
  auto second = call(c, std::move(req));
  ASSERT_TRUE(second.has_value()) << to_string(second.error());
  // The request held just the bare token and the JSON bytes: the client adds the "Bearer " prefix
  // and the content type itself.
  EXPECT_EQ(text(second->body),
            "cr=2 accept=[*/*] ua=[] xbc=[brindle 1.2.3] auth=[Bearer tok-1] ct=[application/json] method=POST "
            "host=[peer.test]");
  EXPECT_EQ(c.idle_connections(), 1u);
}

// The runtime hands out its threads in turn: each request starts on the
// other thread than the last, and the one idle connection follows it there.
TEST_F(NginxTest, OneConnectionServesRequestsFromEveryRuntimeThread) {
  auto c = make();
  for (int i = 1; i <= 6; ++i) {
    auto got = call(c, request("/echo"));
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    // The space ends the number, so that `cr=1` could not match `cr=10`.
    EXPECT_TRUE(text(got->body).starts_with("cr=" + std::to_string(i) + " ")) << text(got->body);
    EXPECT_EQ(c.idle_connections(), 1u);
  }
}

// A redirect is not followed, and an HTTP error status is an answer and not a `NetError`. The body
// of a 404 is kept too.
TEST_F(NginxTest, StatusesAreHandedBackAsTheyAre) {
  auto c = make();
  auto redirect = call(c, request("/redirect"));
  ASSERT_TRUE(redirect.has_value()) << to_string(redirect.error());
  EXPECT_EQ(redirect->status, 302);
  auto missing = call(c, request("/missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(text(missing->body), "not here");
}

// The limit is inclusive: ten bytes pass under a limit of 10 and fail under 9. The error carries
// the limit, not the length of the answer.
TEST_F(NginxTest, DeclaredLengthAgainstTheLimit) {
  auto c = make();
  auto exact = call(c, request("/ten", 10));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(text(exact->body), "0123456789");
  auto over = call(c, request("/ten", 9));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), NetError::too_large(9));
  EXPECT_EQ(to_string(over.error()), "response larger than 9 bytes");
}

// nginx can refuse the 3 MiB from the declared length, before it has read them. The client must
// then hand back the 413 rather than report that its sending broke off.
TEST_F(NginxTest, EarlyAnswerToALargeUpload) {
  auto c = make();
  auto req = request("/small");
  req.method = http::verb::post;
  req.body = RawBody{Bytes(3 * 1024 * 1024, 'x'), "application/octet-stream"};
  req.timeout = std::chrono::seconds(30);
  auto r = call(c, std::move(req));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->status, 413);
}

// For a pinned host the key alone decides, and a mismatch names the host. Without a pin the usual
// chain check applies and fails with another error, so the two refusals can be told apart.
TEST_F(NginxTest, ThePinDecides) {
  auto wrong = make(std::string(43, 'A'));
  auto r = call(wrong, request("/echo"));
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), NetError::Kind::Tls);
  EXPECT_EQ(to_string(r.error()),
            "TLS: Other(\"pin mismatch for peer.test: the certificate's key is not the pinned one\")");

  auto cfg = config_for("peer.test", port(), cert().pin);
  cfg.pins = PinTable::create();  // nobody pinned: WebPKI refuses the self-signed certificate
  auto unpinned = build_client(cfg);
  ASSERT_TRUE(unpinned.has_value());
  auto u = call(*unpinned, request("/echo"));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error(), NetError::tls(TlsFailure::unknown_issuer()));
}

// A pooled connection carries the trust it was made under: once the pin is
// withdrawn (a first contact that failed) or replaced, it is not reused.
TEST_F(NginxTest, APooledConnectionGoesWithItsPin) {
  // The pin table is shared with the client and not copied at build time, so the changes made
  // below through `cfg.pins` take effect on its next request.
  auto cfg = config_for("peer.test", port(), cert().pin);
  auto c = build_client(cfg);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(call(*c, request("/echo")).has_value());
  ASSERT_EQ(c->idle_connections(), 1u);

  cfg.pins->remove("peer.test");
  auto unpinned = call(*c, request("/echo"));
  ASSERT_FALSE(unpinned.has_value()) << "answered over the connection of the withdrawn pin";
  EXPECT_EQ(unpinned.error(), NetError::tls(TlsFailure::unknown_issuer()));

  cfg.pins->insert("peer.test", std::string(43, 'A'));
  auto other = call(*c, request("/echo"));
  ASSERT_FALSE(other.has_value()) << "answered over a connection of another pin";
  EXPECT_EQ(other.error().kind(), NetError::Kind::Tls);

  cfg.pins->insert("peer.test", cert().pin);
  // The two refused requests passed over the first connection without closing it. Had it been
  // dropped, this would be a new connection and answer `cr=1`.
  auto again = call(*c, request("/echo"));
  ASSERT_TRUE(again.has_value()) << to_string(again.error());
  EXPECT_EQ(text(again->body).substr(0, 5), "cr=2 ") << "the connection of that pin is taken again";
}

TEST_F(NginxTest, LogsOneRecordPerRequest) {
  auto c = make();
  base::log::ScopedCapture cap;
  ASSERT_TRUE(call(c, request("/echo")).has_value());
  ASSERT_TRUE(run(rt_, get(c, "https://peer.test/echo", "instance-healthz")).has_value());
  auto recs = cap->with_message("outbound https");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].target, "vellum_net");
  EXPECT_EQ(recs[0].field("dest"), "peer.test");
  EXPECT_EQ(recs[0].field("purpose"), "test");
  EXPECT_EQ(recs[0].field("method"), "GET");
  EXPECT_EQ(recs[1].field("purpose"), "instance-healthz");
  // The probe's record leaves the field out altogether, where `send` logs "GET" for the same
  // method.
  EXPECT_FALSE(recs[1].has("method"));
}

TEST_F(NginxTest, UrlCheck) {
  auto c = make();
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
    std::string host = "peer.test";
  };
  const Case cases[] = {
      {"http://peer.test/", "scheme \"http\" refused (expected https)"},
      {"wss://peer.test/", "scheme \"wss\" refused (expected https)"},
      {"https://user@peer.test/", "invalid URL: credentials in URL"},
      {"https://user:pw@peer.test/", "invalid URL: credentials in URL"},
      {"https://:pw@peer.test/", "invalid URL: credentials in URL"},
      {"https://", "invalid URL: missing host"},
      {"https://peer.test:65536/", "invalid URL: port out of range"},
      {"https://peer.test:99999/", "invalid URL: port out of range"},
      {"https://peer.test:8x/", "invalid URL: invalid port"},
      {"https://xn--a/", "invalid URL: invalid domain name"},
      {"not a url", "invalid URL: relative URL without a base"},
      {"HTTPS://PEER.TEST/echo", ""},
      {"https://peer.test:443/echo", ""},
      {"https://p%45er.test/", ""},
      {" https:\\\\peer.test\\echo\n", ""},
      {"https:peer.test/echo", ""},
      {"https:///path", "", "path"},
  };
  for (const auto& cs : cases) {
    auto u = check_url(c, cs.url, "https");
    if (cs.error.empty()) {
      ASSERT_TRUE(u.has_value()) << cs.url << ": " << to_string(u.error());
      EXPECT_EQ(u->hostname(), cs.host);
      // 443 is the default port of the scheme and is dropped in parsing, so a URL that spells it
      // out looks like one that doesn't.
      EXPECT_FALSE(u->port_number()) << cs.url;
    } else {
      ASSERT_FALSE(u.has_value()) << cs.url;
      EXPECT_EQ(to_string(u.error()), cs.error) << cs.url;
    }
  }
}

// IP literals in every form the URL parser reads reach the address policy.
TEST_F(NginxTest, UrlCheckAppliesTheAddressPolicyToEveryIpForm) {
  auto cfg = config_for("peer.test", port(), cert().pin);
  // Makes the policy refuse private and loopback addresses, which the literals below must run
  // into.
  cfg.allow_private = false;
  auto c = build_client(cfg);
  ASSERT_TRUE(c.has_value());
  for (const char* url : {"https://127.1/", "https://0x7f.0.0.1/", "https://2130706433/", "https://[::1]/",
                          "https://[::ffff:127.0.0.1]/", "https://224.0.0.1/", "https://0/"}) {
    auto u = check_url(*c, url, "https");
    ASSERT_FALSE(u.has_value()) << url;
    EXPECT_EQ(u.error().kind(), NetError::Kind::Resolve) << url;
  }
  // A public literal passes, so the refusals above come from the address and not from its being a
  // literal.
  EXPECT_TRUE(check_url(*c, "https://8.8.8.8/", "https").has_value());
}

// A refused port never reaches a connection or the log.
TEST_F(NginxTest, PortsAbove65535AreRefusedBeforeAnyConnection) {
  auto c = make();
  base::log::ScopedCapture cap;
  // Cut to 16 bits these would turn into the valid ports 0 and 34463, so the range has to be
  // checked on the full number.
  for (const char* port : {"65536", "99999"}) {
    auto req = request("/echo");
    req.url = std::string("https://peer.test:") + port + "/echo";
    auto r = call(c, std::move(req));
    ASSERT_FALSE(r.has_value()) << port;
    EXPECT_EQ(r.error().kind(), NetError::Kind::InvalidUrl) << port;
  }
  EXPECT_TRUE(cap->with_message("outbound https").empty());
  EXPECT_EQ(c.idle_connections(), 0u);
}

// The decoded name goes everywhere: the lookup, SNI and the Host header.
TEST_F(NginxTest, APercentEncodedHostIsSentDecoded) {
  auto cfg = config_for("example.org", port(), cert().pin);
  auto c = build_client(cfg);
  ASSERT_TRUE(c.has_value());
  OutboundRequest req = request("/echo");
  // `%41` is "A", and the host is then lowercased to `example.org`. The config knows that name
  // alone, so a lookup under the raw spelling would find neither the port nor the pin.
  req.url = "https://ex%41mple.org/echo";
  auto r = call(*c, std::move(req));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_NE(text(r->body).find("host=[example.org]"), std::string::npos) << text(r->body);
}

// Sent as it stands, the token would end its header line and start another one. The token holds CR
// and LF, the content type a lone LF; one such byte is enough for a refusal.
TEST_F(NginxTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  auto c = make();
  auto req = request("/echo");
  req.bearer = base::SecretString("tok\r\nX-Injected: 1");
  auto r = call(c, std::move(req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NetError::Kind::Http);
  auto raw = request("/echo");
  raw.method = http::verb::post;
  raw.body = RawBody{bytes("x"), "text/plain\nX-Injected: 1"};
  auto r2 = call(c, std::move(raw));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind(), NetError::Kind::Http);
  EXPECT_EQ(c.idle_connections(), 0u);  // nothing was connected
}

// The two headers differ: a bad `client_header` is dropped and the build goes on, a bad
// `user_agent` fails it. The first build passed with the same bad `client_header`, so the second
// failure is due to the agent.
TEST(ClientBuild, AnInvalidClientHeaderIsLeftOut) {
  auto cfg = NetConfig::make(true);
  cfg.client_header = "bad\nvalue";
  EXPECT_TRUE(build_client(cfg).has_value());
  cfg.user_agent = "bad\nagent";
  auto bad = build_client(cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), NetError::Kind::Config);
}

TEST(TimeAllowances, Values) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The share for the size is n * 1000 / 65536 ms, rounded down: 65 bytes give 0 ms, 66 give 1 ms,
  // and 100,000 give 1525 ms. The cap is reached at 1190 * 65536 = 77,987,840 bytes. The largest n
  // checks that the multiplication does not wrap round to a short time.
  const std::pair<std::uint64_t, milliseconds> body[] = {
      {0, milliseconds(10'000)},         {65, milliseconds(10'000)},          {66, milliseconds(10'001)},
      {65'536, milliseconds(11'000)},    {100'000, milliseconds(11'525)},     {1'048'576, milliseconds(26'000)},
      {77'987'839, milliseconds(1'199'999)}, {77'987'840, milliseconds(1'200'000)},
      {~0ull, milliseconds(1'200'000)},
  };
  for (const auto& [n, want] : body) EXPECT_EQ(time_for_body(n), want) << n;
  // Whole seconds here, so 131,071 bytes add nothing. The cap is reached at 1170 * 131072 =
  // 153,354,240 bytes.
  const std::pair<std::uint64_t, seconds> download[] = {
      {0, seconds(30)},           {131'071, seconds(30)},       {131'072, seconds(31)},
      {1'048'576, seconds(38)},   {153'354'240, seconds(1200)}, {~0ull, seconds(1200)},
  };
  for (const auto& [n, want] : download) EXPECT_EQ(time_for_download(n), want) << n;
}

// Byte-exact cases against the scripted server.
class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir("scripted");
    cert_ = make_cert(dir_, "peer.test");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Needs the port of a running server, so a test starts its `ScriptedServer` first.
  NetClient make(std::uint16_t port, ClientLimits limits = {}) {
    auto cfg = config_for("peer.test", port, cert_.pin);
    cfg.client_header = "v1";
    return std::move(*build_client(cfg, limits));
  }

  fs::path dir_;
  Cert cert_;
  base::Runtime rt_{2};
};

TEST_F(ScriptedTest, RequestBytesInterimAnswersAndAChunkedBody) {
  // Filled before the script writes its answer, so it is complete once the client has the reply.
  std::string seen;
  ScriptedServer server(cert_, [&](PeerConn& c) {
    seen = c.read_head();
    // Both 1xx answers must be skipped to reach the 200. The chunks hold 1 + 1 + 3 = 5 bytes,
    // exactly the limit set below: chunk sizes, the `;x=y` extension and the trailer do not count
    // towards it.
    c.write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
            "1\r\na\r\n1\r\nb\r\n3;x=y\r\ncde\r\n0\r\nTrailer: t\r\n\r\n");
    c.close();
  });
  auto client = make(server.port());
  OutboundRequest req;
  req.url = "https://peer.test:" + std::to_string(server.port()) + "/p/a?q=1#frag";
  req.purpose = "test";
  req.limit = 5;
  auto r = run(rt_, send(client, std::move(req)));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(text(r->body), "abcde");
  // The fragment is not sent, and a port other than the default is repeated in `Host`. The
  // comparison also fixes the order of the headers and shows that no others are added.
  EXPECT_EQ(seen, "GET /p/a?q=1 HTTP/1.1\r\nHost: peer.test:" + std::to_string(server.port()) +
                      "\r\nAccept: */*\r\nx-brindle-client: v1\r\n\r\n");
}

// No length is declared, so the limit can be broken only while reading: the first chunk brings 3
// bytes, the second makes it 6 against 5.
TEST_F(ScriptedTest, ChunkedBodyOverTheLimit) {
  ScriptedServer server(cert_, [&](PeerConn& c) {
    c.read_head();
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n");
    c.close();
  });
  auto client = make(server.port());
  OutboundRequest req;
  req.url = "https://peer.test:" + std::to_string(server.port()) + "/";
  req.limit = 5;
  auto r = run(rt_, send(client, std::move(req)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NetError::too_large(5));
}

// Bodies from 256 KiB on are read past the parser, straight into place:
// the same bytes, the same failures and the same connection reuse as the
// smaller ones that go through it.
TEST_F(ScriptedTest, LargeAndSmallBodiesReadAlike) {
  struct Case {
    std::string what;
    std::size_t length;  // the declared Content-Length
    std::size_t sent;    // the bytes sent before the server closes (or, when whole, keeps the connection)
  };
  const std::vector<Case> cases = {
      {"small, whole", 1000, 1000},
      {"large, whole", 256 * 1024 + 1, 256 * 1024 + 1},
      {"large, several megabytes", 5 * 1024 * 1024 + 7, 5 * 1024 * 1024 + 7},
      {"small, cut short", 2000, 1000},
      {"large, cut short", 300'000, 1000},
      {"large, cut short late", 300'000, 299'999},
  };
  std::optional<NetError> small_cut;  // the parser's failure, which the large ones must match
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body(c.length, '\0');
    // The pattern repeats after 23 bytes, and no power of two is a multiple of that, so a block of
    // such a size put in the wrong place changes the text.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    std::atomic<int> connections{0};
    // Declared after the body and the counter that its script captures by reference, so it is
    // destroyed before them.
    ScriptedServer server(cert_, [&](PeerConn& conn) {
      connections.fetch_add(1);
      // A whole answer keeps the connection for a second request.
      for (int answered = 0; answered < 2; ++answered) {
        // An empty head means that no further request came on this connection, which ends the
        // script.
        if (conn.read_head().empty()) return;
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n");
        // In pieces, so that the head and the first bytes come apart from the rest.
        for (std::size_t at = 0; at < c.sent; at += 100'000) {
          conn.write(std::string_view(body).substr(at, std::min<std::size_t>(100'000, c.sent - at)));
        }
        // After a short answer the connection has to close, or the client would wait for the
        // missing bytes until a time limit ends the call.
        if (c.sent < c.length) break;
      }
      conn.close();
    });
    auto client = make(server.port());
    auto get = [&] {
      OutboundRequest req;
      req.url = "https://peer.test:" + std::to_string(server.port()) + "/big";
      // Above the largest body, 5 MiB + 7, so that the size limit plays no part in the outcomes.
      req.limit = 8 * 1024 * 1024;
      req.timeout = std::chrono::seconds(60);
      return run(rt_, send(client, std::move(req)));
    };
    auto first = get();
    if (c.sent < c.length) {
      ASSERT_FALSE(first.has_value());
      // The small case that is cut short comes before the large ones in the table and sets the
      // error they are compared with. That order must be kept.
      if (!small_cut) {
        small_cut = first.error();
      } else {
        EXPECT_EQ(first.error(), *small_cut) << to_string(first.error()) << " / " << to_string(*small_cut);
      }
      continue;
    }
    ASSERT_TRUE(first.has_value()) << to_string(first.error());
    EXPECT_EQ(text(first->body), body);
    auto second = get();
    ASSERT_TRUE(second.has_value()) << to_string(second.error());
    EXPECT_EQ(text(second->body), body);
    EXPECT_EQ(connections.load(), 1) << "the connection was reused";
  }
}

TEST_F(ScriptedTest, AServerThatNeverAnswersTimesOut) {
  // Holds the script after it has read the request, so the connection stays open but silent and
  // the client's own limit has to end the call.
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptedServer server(cert_, [&](PeerConn& c) {
    c.read_head();
    released.wait();
  });
  ClientLimits limits;
  // The request sets no allowance, so `total` applies; the default would make the test wait ten
  // seconds.
  limits.total = std::chrono::milliseconds(300);
  {
    auto client = make(server.port(), limits);
    OutboundRequest req;
    req.url = "https://peer.test:" + std::to_string(server.port()) + "/";
    req.limit = 5;
    auto r = run(rt_, send(client, std::move(req)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), NetError::timeout());
  }
  // Lets the script return before the server is destroyed. By then the client is gone, as its
  // block has ended.
  release.set_value();
}

}  // namespace
}  // namespace brindle_case_net_client_test
