/*
 * Drives the websocket client over TLS against live peers: a Node server run as a child process,
 * and a scripted server that writes its own handshake answer. The fixture starts the Node peer
 * once for its tests, which share its certificate and port but each open their own connection; the
 * path in the URL picks how the peer behaves. A coroutine connects, sends, reads and closes, and
 * hands back what happened as a plain value, so the checks run in the test body after the
 * connection is done. The remaining tests call the accept computation and the status parser
 * directly.
 */
#include "net/ws.hpp"

#include "json/tree.hpp"
#include "net/test_peers.hpp"
#include "platform/testing/peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace brindle_case_net_ws_test {
namespace {

using namespace net;
using namespace net::client;
using namespace net::testing;

// Asks the shell, whose `command -v` exits with 0 only if it finds the program.
bool node_available() { return std::system("command -v node >/dev/null 2>&1") == 0; }

const fs::path kPeerDir = fs::path(BRINDLE_SOURCE_DIR) / "tests" / "ws_peer";

// What one exchange with the peer gave back.
struct Outcome {
  // Starts out as success. It also takes a failure to send or to close, so a test that checks it
  // covers more than the connection.
  std::expected<void, NetError> connected;
  // One entry per read; a failed read is the last one, as reading stops there.
  std::vector<std::expected<WsMessage, NetError>> got;
  std::optional<WsCloseReason> close_reason;
};

struct Send {
  std::string data;
  bool text = true;
};

// Connects, sends each message, then reads `reads` messages (stopping at the
// first failure) and closes if still open.
asio::awaitable<Outcome> exchange(NetClient client, std::string url, std::uint64_t limit, std::vector<Send> sends,
                                  int reads) {
  // The coroutine's parameters are values, so they live in its frame and stay valid across each
  // suspension.
  Outcome out;
  auto ws = co_await connect_wss(client, url, "test", limit);
  if (!ws) {
    out.connected = std::unexpected(ws.error());
    co_return out;
  }
  for (auto& s : sends) {
    // Moves the data out, so `sends` is used up by the loop.
    auto sent = co_await ws->send(std::move(s.data), s.text);
    if (!sent) {
      out.connected = std::unexpected(sent.error());
      co_return out;
    }
  }
  // False after a failed read; such a connection is not closed again below.
  bool open = true;
  for (int i = 0; i < reads; ++i) {
    auto m = co_await ws->read();
    open = m.has_value();
    out.got.push_back(std::move(m));
    if (!open) break;
  }
  // Taken before our own close(), so it shows only what the reads brought from the peer.
  out.close_reason = ws->close_reason();
  if (open) {
    auto closed = co_await ws->close(1000);
    if (!closed) out.connected = std::unexpected(closed.error());
  }
  co_return out;
}

class WsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves `peer_` null when Node or its ws module is absent, which is the sign SetUp() goes by.
    if (!node_available() || !fs::exists(kPeerDir / "node_modules" / "ws")) return;
    dir_ = new fs::path(temp_dir("ws"));
    // Made for the host name that the tests use in their URLs; talk() gives its pin to the client.
    cert_ = new Cert(make_cert(*dir_, "peer.test"));
    port_ = free_port();
    peer_ = new Child({"node", (kPeerDir / "server.js").string(), cert_->cert.string(), cert_->key.string(),
                       std::to_string(port_)});
    // A peer that is there but does not start is a failure, not a skip.
    if (!wait_for_port(port_)) start_failed_ = true;
  }
  // The peer goes first, before the directory with its certificate files is removed. If the suite
  // never started, the deletes act on null pointers, which is harmless, and only the directory
  // needs a check because it is dereferenced.
  static void TearDownTestSuite() {
    delete peer_;
    delete cert_;
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    peer_ = nullptr;
    cert_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Has to stop the test here: talk() dereferences `cert_`, which is null whenever `peer_` is.
    if (!peer_) BRINDLE_PEER_MISSING("node or tests/ws_peer/node_modules");
    ASSERT_FALSE(start_failed_) << "websocket peer did not start";
  }

  // Runs one whole exchange and returns when it is over. By default it sends nothing, reads once
  // and allows messages up to 1 MiB.
  Outcome talk(const std::string& path, std::vector<Send> sends = {}, int reads = 1,
               std::uint64_t limit = 1024 * 1024) {
    auto client = build_client(config_for("peer.test", port_, cert_->pin));
    EXPECT_TRUE(client.has_value());
    return run(rt_, exchange(std::move(*client), "wss://peer.test" + path, limit, std::move(sends), reads));
  }

  base::Runtime rt_{2};
  // Static because GoogleTest makes a new fixture object for each test, while the peer is to be
  // started only once.
  static fs::path* dir_;
  static Cert* cert_;
  static Child* peer_;
  static std::uint16_t port_;
  static inline bool start_failed_ = false;
};
fs::path* WsPeerTest::dir_ = nullptr;
Cert* WsPeerTest::cert_ = nullptr;
Child* WsPeerTest::peer_ = nullptr;
std::uint16_t WsPeerTest::port_ = 0;

TEST_F(WsPeerTest, EchoesTextAndBinaryMessages) {
  // The length is given because the first byte is zero, where a plain C string would end. The ten
  // bytes are four binary ones and " bytes".
  const std::string binary("\x00\xff\x01\x80 bytes", 10);
  auto out = talk("/echo", {{"hello, peer", true}, {binary, false}}, 2);
  ASSERT_TRUE(out.connected.has_value()) << to_string(out.connected.error());
  ASSERT_EQ(out.got.size(), 2u);
  ASSERT_TRUE(out.got[0].has_value()) << to_string(out.got[0].error());
  EXPECT_TRUE(out.got[0]->text);
  EXPECT_EQ(out.got[0]->data, "hello, peer");
  ASSERT_TRUE(out.got[1].has_value()) << to_string(out.got[1].error());
  EXPECT_FALSE(out.got[1]->text);
  EXPECT_EQ(out.got[1]->data, binary);
}

TEST_F(WsPeerTest, HandshakeCarriesExactlyTheUpgradeHeaders) {
  auto out = talk("/headers");
  ASSERT_TRUE(out.connected.has_value()) << to_string(out.connected.error());
  ASSERT_EQ(out.got.size(), 1u);
  ASSERT_TRUE(out.got[0].has_value()) << to_string(out.got[0].error());
  auto raw = json::parse_content(out.got[0]->data);
  ASSERT_TRUE(raw.has_value()) << out.got[0]->data;
  const auto& flat = raw->as_array();  // name, value, name, value, ...
  ASSERT_EQ(flat.size() % 2, 0u);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < flat.size(); i += 2) names.emplace_back(flat[i].as_string());
  // Compares the whole list, so an extra header or a different order fails too.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                             "Sec-WebSocket-Key"}));
  // The comparison above does not stop the test on a mismatch, so the size is asserted before the
  // fixed indexes are used.
  ASSERT_EQ(flat.size(), 10u);
  // The name without the port, although the peer listens on a port of its own choosing: the URL
  // names none.
  EXPECT_EQ(flat[1].as_string(), "peer.test");
  EXPECT_EQ(flat[3].as_string(), "Upgrade");
  EXPECT_EQ(flat[5].as_string(), "websocket");
  EXPECT_EQ(flat[7].as_string(), "13");
  // A key is 16 bytes in base64, which makes six groups of four characters.
  EXPECT_EQ(flat[9].as_string().size(), 24u);
}

TEST_F(WsPeerTest, RefusedUpgradeGivesTheHttpStatus) {
  auto out = talk("/refuse");
  ASSERT_FALSE(out.connected.has_value());
  EXPECT_EQ(out.connected.error().kind(), NetError::Kind::WebSocket);
  EXPECT_EQ(out.connected.error().text(), "HTTP error: 401 Unauthorized");
  EXPECT_EQ(refused_upgrade_status(out.connected.error()), std::optional<std::uint16_t>(401));
}

TEST_F(WsPeerTest, MessageOverTheLimitIsRefused) {
  // The peer's message is 2000 bytes long. It passes with a limit of 2000 and is refused with
  // 1999, so the limit itself is still allowed.
  auto within = talk("/big", {}, 1, 2000);
  ASSERT_TRUE(within.connected.has_value()) << to_string(within.connected.error());
  ASSERT_TRUE(within.got.at(0).has_value()) << to_string(within.got[0].error());
  EXPECT_EQ(within.got[0]->data, std::string(2000, 'x'));

  auto over = talk("/big", {}, 1, 1999);
  ASSERT_EQ(over.got.size(), 1u);
  ASSERT_FALSE(over.got[0].has_value());
  EXPECT_EQ(over.got[0].error().kind(), NetError::Kind::WebSocket);
  EXPECT_NE(over.got[0].error().text().find("message larger than the limit of 1999 bytes"), std::string::npos) << over.got[0].error().text();
  // The refusal was ours, so there is no close from the peer to report.
  EXPECT_FALSE(over.close_reason.has_value());
}

TEST_F(WsPeerTest, PeerCloseGivesItsCodeAndReason) {
  auto out = talk("/bye");
  ASSERT_EQ(out.got.size(), 1u);
  ASSERT_FALSE(out.got[0].has_value());
  // The client gives a peer's close as a failed read, with code and reason in the text, and keeps
  // both apart in close_reason().
  EXPECT_EQ(out.got[0].error().text(), "closed: 4001 bye");
  ASSERT_TRUE(out.close_reason.has_value());
  EXPECT_EQ(out.close_reason->code, 4001);
  EXPECT_EQ(out.close_reason->reason, "bye");
}

// A secret message: the peer gets it whole, and whatever happened to the
// send, the caller's buffer holds only zeros afterwards (its size kept).
struct SecretOutcome {
  // Also takes a failure to connect, in which case nothing was sent.
  std::expected<void, NetError> sent;
  std::optional<std::string> echoed;
};

asio::awaitable<SecretOutcome> send_secret_to(NetClient client, std::string url,
                                              std::shared_ptr<base::SecretBytes> secret, bool read_first) {
  // `secret` is shared with the caller, who can therefore look at the buffer after the send has
  // finished with it.
  SecretOutcome out;
  auto ws = co_await connect_wss(client, url, "test", 1024 * 1024);
  if (!ws) {
    out.sent = std::unexpected(ws.error());
    co_return out;
  }
  if (read_first) {
    // The peer closes first: the send then has nowhere to go.
    auto closing = co_await ws->read();
    if (closing) out.echoed = closing->data;
  }
  out.sent = co_await ws->send_secret(secret);
  if (out.sent && !read_first) {
    auto m = co_await ws->read();
    if (m) out.echoed = m->data;
    auto closed = co_await ws->close(1000);
    (void)closed;
  }
  co_return out;
}

// True for an empty buffer as well, so the tests check the size beside it.
bool all_zero(const base::SecretBytes& b) {
  return std::all_of(b.span().begin(), b.span().end(), [](std::uint8_t x) { return x == 0; });
}

TEST_F(WsPeerTest, SecretMessageIsSentWholeThenZeroed) {
  const std::string token = R"({"op":"identify","d":{"token":"eyJ0eXAiOiJKV1Qi.secret-part.sig"}})";
  auto secret = std::make_shared<base::SecretBytes>(base::SecretBytes::from_text(token));
  auto client = build_client(config_for("peer.test", port_, cert_->pin));
  ASSERT_TRUE(client.has_value());
  auto out = run(rt_, send_secret_to(std::move(*client), "wss://peer.test/echo", secret, false));
  ASSERT_TRUE(out.sent.has_value()) << to_string(out.sent.error());
  // The echo equals the original text, so the zeroing cannot have reached the bytes before they
  // were sent.
  EXPECT_EQ(out.echoed, std::optional<std::string>(token));
  ASSERT_EQ(secret->size(), token.size());
  EXPECT_TRUE(all_zero(*secret));
}

TEST_F(WsPeerTest, SecretMessageThatCannotBeSentIsZeroedToo) {
  auto secret = std::make_shared<base::SecretBytes>(base::SecretBytes::from_text("gs_a-guild-session-token"));
  auto client = build_client(config_for("peer.test", port_, cert_->pin));
  ASSERT_TRUE(client.has_value());
  // The /bye path closes at once and `read_first` waits for that, so the send meets a connection
  // that is already closed.
  auto out = run(rt_, send_secret_to(std::move(*client), "wss://peer.test/bye", secret, true));
  EXPECT_FALSE(out.sent.has_value());
  // The text has 24 characters; zeroing must not shrink the buffer.
  ASSERT_EQ(secret->size(), 24u);
  EXPECT_TRUE(all_zero(*secret));
}

TEST(WsAccept, Rfc6455SampleKey) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), std::optional<std::string>("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  // One character more than the 24 of a key gives no accept value.
  EXPECT_EQ(websocket_accept(std::string(25, 'a')), std::nullopt);
}

// A server whose 101 answer carries a given accept value: the handshake takes
// only the one computed from the key it sent.
asio::awaitable<std::expected<void, NetError>> connect_only(NetClient client) {
  auto ws = co_await connect_wss(client, "wss://peer.test/", "test", 1024);
  if (!ws) co_return std::unexpected(ws.error());
  co_return std::expected<void, NetError>{};
}

TEST(WsAccept, HandshakeChecksTheServersAcceptValue) {
  const auto dir = temp_dir("ws-accept");
  const auto cert = make_cert(dir, "peer.test");
  base::Runtime rt{2};
  for (const bool honest : {true, false}) {
    SCOPED_TRACE(honest ? "correct accept" : "wrong accept");
    ScriptedServer server(cert, [honest](PeerConn& c) {
      const auto head = c.read_head();
      const std::string field = "Sec-WebSocket-Key: ";
      const auto at = head.find(field);
      // 24 is the length of a key in base64; if the field is absent the key is left empty.
      const auto key = at == std::string::npos ? std::string() : head.substr(at + field.size(), 24);
      // The wrong value is a well-formed one, computed from another key, so only a comparison with
      // the key that was sent can turn it down.
      const auto accept = honest ? websocket_accept(key).value_or("") : *websocket_accept("AAAAAAAAAAAAAAAAAAAAAA==");
      c.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              accept + "\r\n\r\n");
      c.close();
    });
    auto client = build_client(config_for("peer.test", server.port(), cert.pin));
    ASSERT_TRUE(client.has_value());
    auto r = run(rt, connect_only(std::move(*client)));
    if (honest) {
      EXPECT_TRUE(r.has_value()) << to_string(r.error());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), NetError::Kind::WebSocket);
    }
  }
  fs::remove_all(dir);
}

TEST(RefusedUpgradeStatus, OnlyARefusedUpgradeHasOne) {
  struct Case {
    NetError error;
    std::optional<std::uint16_t> status;
  };
  // The status is the number right after the "HTTP error: " prefix, with or without a reason
  // phrase. Without digits there, or with another kind of error, there is none, so the 4001 of a
  // close is not taken for a status.
  const std::vector<Case> cases = {
      {NetError::websocket("HTTP error: 403 Forbidden"), 403},
      {NetError::websocket("HTTP error: 503"), 503},
      {NetError::websocket("HTTP error: "), std::nullopt},
      {NetError::websocket("HTTP error: none"), std::nullopt},
      {NetError::websocket("closed: 4001 bye"), std::nullopt},
      {NetError::timeout(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_upgrade_status(c.error), c.status) << to_string(c.error);
}

}  // namespace
}  // namespace brindle_case_net_ws_test
