/*
 * Uploads run through send_streaming against a scripted TLS peer, and the tests check the answer,
 * the request head, the progress reports and the log record. The fixture creates a certificate for
 * peer.test, and the client built for an upload pins it at the server's port. upload() clears
 * progress_ and then runs the coroutine to its end, so a test reads the reports of its latest
 * upload. The server's script shares head_ and received_ with the test and fills them before it
 * answers.
 */
#include "net/http1.hpp"

#include "base/log.hpp"
#include "net/test_peers.hpp"

#include <gtest/gtest.h>

#include <future>

namespace brindle_case_net_http1_stream_test {
namespace {

using namespace net;
using namespace net::client;
using namespace net::testing;

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir("upload");
    cert_ = make_cert(dir_, "peer.test");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The configuration holds the port as well as the pin, so a client can only be built once its
  // server is listening.
  NetClient make(std::uint16_t port) { return std::move(*build_client(config_for("peer.test", port, cert_.pin))); }

  // The request merely borrows `body`, and the coroutine takes the client and the request by
  // reference. That holds because run() hands back the finished result, so these locals and the
  // caller's bytes outlive the exchange.
  std::expected<OutboundResponse, NetError> upload(std::uint16_t port, const Bytes& body, std::uint64_t limit = 65'536,
                                                   StreamingLimits limits = {}, std::string path = "/up?x=1") {
    auto client = make(port);
    StreamingRequest req;
    req.url = "https://peer.test:" + std::to_string(port) + path;
    req.content_type = "image/png";
    req.body = body;
    req.purpose = "attachment upload";
    req.bearer = base::SecretString("tok");
    req.limit = limit;
    progress_.clear();
    Progress p = [this](std::uint64_t a, std::uint64_t b) { progress_.emplace_back(a, b); };
    return run(rt_, send_streaming(client, req, p, limits));
  }

  // A server that reads the whole upload, then writes `answer`.
  ScriptedServer::Script answering(std::string answer, bool notify = true) {
    // The script captures `this`, so it may run only while the fixture lives. It copies `answer`
    // and `notify`, because it runs after this function has returned.
    return [this, answer, notify](PeerConn& c) {
      head_ = c.read_head();
      const auto at = head_.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", so the substring starts at the first digit, and
      // stoull stops at the CR. The search is case-sensitive and relies on the spelling that
      // upload_head writes.
      const auto n = std::stoull(head_.substr(at + 16));
      received_ = c.read_n(n).size();
      c.write(answer);
      // close() sends the TLS close notification before the TCP close, drop() leaves it out. This
      // matters for an answer without a length, whose end is the end of the connection.
      notify ? c.close() : c.drop();
    };
  }

  fs::path dir_;
  Cert cert_;
  base::Runtime rt_{2};
  // Written by the script before it sends its answer, so a test may read them once upload() has
  // returned that answer.
  std::string head_;
  std::size_t received_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(UploadTest, HeadPiecesAndProgress) {
  ScriptedServer server(cert_, answering("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  // The capture has to be in place before the upload starts, or the record checked at the end
  // would be missed.
  base::log::ScopedCapture cap;
  const Bytes body(150'000, 'b');
  auto r = upload(server.port(), body);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->content_type, "application/json");
  EXPECT_EQ(text(r->body), "{}");
  const auto port = std::to_string(server.port());
  // Compared as one string, so the order of the headers counts as well as their values. The port
  // appears in Host because the URL names it.
  EXPECT_EQ(head_, "POST /up?x=1 HTTP/1.1\r\nHost: peer.test:" + port +
                       "\r\nContent-Type: image/png\r\nContent-Length: 150000\r\nAccept: */*\r\nConnection: "
                       "close\r\nAuthorization: Bearer tok\r\n\r\n");
  EXPECT_EQ(received_, 150'000u);
  // The body goes out in pieces of kUploadPiece: 65,536, then 131,072, then the remaining 18,928
  // to make 150,000. A report of 0 comes first, and the total is reported once more when the
  // upload is complete.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
      {0, 150000}, {65536, 150000}, {131072, 150000}, {150000, 150000}, {150000, 150000}};
  EXPECT_EQ(progress_, want);
  auto recs = cap->with_message("outbound https upload");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].field("dest"), "peer.test");
  EXPECT_EQ(recs[0].field("purpose"), "attachment upload");
  EXPECT_EQ(recs[0].field("method"), "POST");
  EXPECT_EQ(recs[0].field("bytes"), "150000");
}

TEST_F(UploadTest, EmptyBody) {
  ScriptedServer server(cert_, answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  auto r = upload(server.port(), {});
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  // With no pieces to send, just the opening and the final report remain, and both read (0, 0).
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {{0, 0}, {0, 0}};
  EXPECT_EQ(progress_, want);
}

TEST_F(UploadTest, AnswerFraming) {
  struct Case {
    std::string answer;
    bool notify;  // close notification before the TCP close
    std::uint64_t limit;
    std::string body;  // when ok
    std::optional<NetError> error;
  };
  // The limit of 64 is tested from three sides: a Content-Length of 65, a chunk size of hex 41,
  // which is also 65, and 65 bytes with no length given. The first two are refused before a body
  // byte arrives. In the head of exactly 16,384 bytes, the 24 taken off are 17 for the status
  // line, 3 for "X: " and 4 for the closing CR LF CR LF.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello world", true, 64, "hello", {}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true, 64, "", NetError::http("body shorter than its Content-Length")},
      {"HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", true, 64, "", NetError::too_large(64)},
      {"HTTP/1.1 200 OK\r\n\r\nto the end", false, 64, "to the end", {}},  // no close notification
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(65, 'x'), true, 64, "", NetError::too_large(64)},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;e=1\r\nhello\r\n0\r\nT: 1\r\n\r\n",
       true, 64, "hello", {}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, 64, "",
       NetError::http("chunked body cut short")},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n", true, 64, "", NetError::too_large(64)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", true, 64, "",
       NetError::http("bad response head: two content-length values")},
      {"HTTP/1.1 200 OK\r\n" + std::string(16'400, 'h'), true, 64, "", NetError::http("response head too large")},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(16'384 - 24, 'h') + "\r\n\r\n", true, 64, "", {}},  // exactly 16,384
      {"", true, 64, "", NetError::http("connection closed before a response")},
  };
  for (const auto& c : cases) {
    ScriptedServer server(cert_, answering(c.answer, c.notify));
    auto r = upload(server.port(), Bytes(10, 'u'), c.limit);
    // Some answers are over 16,000 bytes long, so a failure message shows just the start.
    const auto shown = c.answer.substr(0, 60);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << shown;
      EXPECT_EQ(r.error(), *c.error) << shown << " -> " << to_string(r.error());
    } else {
      ASSERT_TRUE(r.has_value()) << shown << " -> " << to_string(r.error());
      EXPECT_EQ(text(r->body), c.body) << shown;
    }
  }
}

TEST_F(UploadTest, AnEarlyAnswerWinsOverAFailedSend) {
  ScriptedServer server(cert_, [&](PeerConn& c) {
    c.read_head();
    c.write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig");
    c.drop();  // unread data: the client's writes fail
  });
  // 32 MiB is far more than socket buffers usually hold, so the client is still writing when the
  // server drops the connection.
  auto r = upload(server.port(), Bytes(32 * 1024 * 1024, 'z'));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(text(r->body), "big");
  EXPECT_NE(progress_.back().first, 32u * 1024 * 1024);  // no final report for an unfinished upload
}

// The counterpart of the early answer: the send fails in the same way, but there is no response to
// prefer, so the caller gets an error of kind Http.
TEST_F(UploadTest, AServerThatClosesWithoutAnswerGivesTheSendFailure) {
  ScriptedServer server(cert_, [&](PeerConn& c) {
    c.read_head();
    c.drop();
  });
  auto r = upload(server.port(), Bytes(32 * 1024 * 1024, 'z'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NetError::Kind::Http) << to_string(r.error());
}

TEST_F(UploadTest, Deadlines) {
  std::promise<void> done;
  // Shared so that one promise can release the script of both connections.
  auto finished = done.get_future().share();
  ScriptedServer server(cert_, [&](PeerConn& c) {
    c.read_head();
    finished.wait();
  });
  StreamingLimits io;
  // The server falls silent after the head, so the wait for an answer exceeds the 200 ms allowed
  // for a single read or write. `whole` stays unset and is derived from the body length.
  io.io = std::chrono::milliseconds(200);
  auto a = upload(server.port(), Bytes(10, 'u'), 64, io);
  StreamingLimits whole;
  // Here `io` keeps its default of 20 seconds, so the 300 ms for the whole operation run out
  // first.
  whole.whole = std::chrono::milliseconds(300);
  auto b = upload(server.port(), Bytes(10, 'u'), 64, whole);
  // The scripts are released before the first ASSERT, since a failing ASSERT leaves the test at
  // once and would destroy the server while a script still waits.
  done.set_value();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), NetError::timeout());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), NetError::timeout());
}

// An upload that does not finish (here its deadline passes while the server
// reads nothing) resets its connection: what the kernel still held of the
// body is dropped, so the server never reads all the client had sent.
TEST_F(UploadTest, AnUnfinishedUploadIsResetAndItsQueuedBytesDropped) {
  std::promise<void> done;
  auto finished = done.get_future().share();
  // Carries the number of body bytes the server could read from its script to the test.
  std::promise<std::size_t> read;
  ScriptedServer server(cert_, [&](PeerConn& c) {
    c.read_head();
    finished.wait();
    read.set_value(c.read_n(64u * 1024 * 1024).size());
  });
  // No session tickets: a client socket closed with unread bytes is reset by
  // the kernel anyway, and the upload reads none before its answer.
  SSL_CTX_set_num_tickets(server.context().native_handle(), 0);
  StreamingLimits whole;
  whole.whole = std::chrono::milliseconds(500);
  auto r = upload(server.port(), Bytes(64u * 1024 * 1024, 'q'), 64, whole);
  // The last report is what the client had handed over for sending, which may include bytes the
  // server has not yet received.
  const auto sent = progress_.back().first;
  // Released only after upload() has returned, so the server starts reading the body when the
  // client has already given up the connection.
  done.set_value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NetError::timeout());
  // Without at least one piece sent, the comparison below could not hold, as no count is less than
  // 0.
  ASSERT_GT(sent, 0u);
  auto got = read.get_future();
  // The wait is bounded so that a script that never reports fails the test here instead of
  // blocking it in get().
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_LT(got.get(), sent);
}

TEST_F(UploadTest, RefusedBeforeConnecting) {
  ScriptedServer server(cert_, answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  auto client = make(server.port());
  const Bytes body(4, 'x');
  StreamingRequest req;
  req.url = "https://peer.test:" + std::to_string(server.port()) + "/";
  // A CR LF inside the value would end the Content-Type line and add a header of its own to the
  // request, so the value has to be refused, not written into the head.
  req.content_type = "text/plain\r\nX-Injected: 1";
  req.body = body;
  auto r = run(rt_, send_streaming(client, req, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NetError::Kind::Http);
  req.content_type = "text/plain";
  req.bearer = base::SecretString("a\nb");
  auto r2 = run(rt_, send_streaming(client, req, {}));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind(), NetError::Kind::Http);
  // The token with the line feed is still set, so getting Scheme here also shows that the URL is
  // judged before the token.
  req.url = "http://peer.test/";
  auto r3 = run(rt_, send_streaming(client, req, {}));
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().kind(), NetError::Kind::Scheme);
  // The server was listening throughout, so a count of 0 shows that all three requests were turned
  // down before a connection was made.
  EXPECT_EQ(server.accepted(), 0);
}

}  // namespace
}  // namespace brindle_case_net_http1_stream_test
