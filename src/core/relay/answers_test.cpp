/*
 * Checks the answer text and the status mapping as plain functions, and the head reader, the
 * deadline and the lingering close over real loopback sockets. In the socket tests a Pair holds
 * both ends: its run() drives a coroutine on the test's own thread, while the far end is written
 * to beforehand or by a second thread that blocks. That thread is joined before the Pair goes,
 * because it uses the Pair's socket. Most cases are table rows, traced by name or value so that a
 * failure tells its row.
 */
#include "core/relay/answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <thread>

namespace core::relay::brindle_case_core_relay_answers_test {
namespace {

namespace ip = boost::asio::ip;

// Compares whole answers byte for byte, so a line moved, added or lost fails here. The two extra
// blocks belong between Cache-Control and Connection, in the order given.
TEST(BuildAnswer, LinesInTheirOrder) {
  const std::string cors = cors_lines("https://app.brindle.invalid");
  EXPECT_EQ(cors, "Access-Control-Allow-Origin: https://app.brindle.invalid\r\nVary: Origin\r\n");
  EXPECT_EQ(cors_lines(std::nullopt), "");
  EXPECT_EQ(build_answer(204, std::nullopt, {}, false, cors,
                         "Access-Control-Allow-Methods: GET, HEAD\r\nAccess-Control-Max-Age: 600\r\n"),
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: https://app.brindle.invalid\r\nVary: Origin\r\n"
            "Access-Control-Allow-Methods: GET, HEAD\r\nAccess-Control-Max-Age: 600\r\nConnection: close\r\n\r\n");
  // 201 has no phrase of its own, so the fallback word shows up in a full answer.
  EXPECT_EQ(build_answer(201, "application/json", "{}", false, cors),
            "HTTP/1.1 201 Status\r\nContent-Type: application/json\r\nContent-Length: 2\r\nCache-Control: no-store\r\n" +
                cors + "Connection: close\r\n\r\n{}");
  // A HEAD keeps the length of the body it leaves out.
  EXPECT_EQ(build_answer(200, "text/plain", "hello", true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n");
  // 200 and 204 are absent because the full answers above already spell them out; 500 and 302
  // stand for codes that fall back.
  for (const auto& [status, reason] : std::vector<std::pair<int, std::string>>{
           {101, "Switching Protocols"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
           {404, "Not Found"}, {405, "Method Not Allowed"}, {414, "URI Too Long"},
           {431, "Request Header Fields Too Large"}, {502, "Bad Gateway"}, {504, "Gateway Timeout"},
           {500, "Status"}, {302, "Status"}}) {
    EXPECT_EQ(reason_phrase(static_cast<std::uint16_t>(status)), reason);
  }
}

TEST(StatusForError, TheMapping) {
  using net::NetError;
  struct Row {
    NetError error;
    std::uint16_t want;
  };
  // "+40" has its three characters but reads as 40, under the range, and "40" is a character
  // short. The connect row carries a readable 401 and still gives 502, since only the websocket
  // and HTTP kinds have their text searched.
  const Row rows[] = {
      {NetError::invalid_url("the URL is TOO LONG for the HTTP layer"), 414},
      {NetError::invalid_url("no host"), 502},
      {NetError::timeout(), 504},
      {NetError::status(503), 503},
      {NetError::status(302), 502},
      {NetError::status(600), 502},
      {NetError::websocket("HTTP error: 403 Forbidden"), 403},
      {NetError::websocket("HTTP error: 302 Found"), 502},
      {NetError::websocket("HTTP error: +40"), 502},
      {NetError::websocket("HTTP error: 40"), 502},
      {NetError::websocket("HTTP error: 4031"), 403},  // three characters, then a character boundary
      {NetError::websocket("x HTTP error: 599"), 599},
      {NetError::websocket("HTTP error: 500 then HTTP error: 404"), 500},
      {NetError::http("HTTP error: 401 Unauthorized"), 401},
      {NetError::connect("HTTP error: 401"), 502},
      {NetError::connect("connection refused"), 502},
      {NetError::tls(net::TlsFailure::unknown_issuer()), 502},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(to_string(row.error));
    EXPECT_EQ(status_for_error(row.error), row.want);
  }
}

// A connected pair of sockets on loopback, the io_context run on a thread.
struct Pair {
  // Declared before the sockets, which are built on it and must be destroyed before it.
  boost::asio::io_context ctx;
  tcp::socket ours{ctx}, theirs{ctx};
  Pair() {
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    tcp::acceptor a(ctx, {ip::make_address("127.0.0.1"), 0});
    // The acceptor is already listening, so the system completes this connection before accept()
    // is called, and one thread can do both.
    ours.connect(a.local_endpoint());
    theirs = a.accept();
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    auto f = asio::co_spawn(ctx, std::move(work), asio::use_future);
    // Returns only when no work is left, pending timers included, so the future is ready
    // afterwards and get() does not block. Without the restart a second run() would return at
    // once.
    ctx.run();
    ctx.restart();
    return f.get();
  }
};

// Flattens an outcome to text the rows can state: "head 18 +4" is a head of 18 bytes, blank line
// included, with 4 bytes read past it.
std::string describe(const HeadOutcome& o) {
  if (auto* h = std::get_if<Head>(&o)) return "head " + std::to_string(h->length) + " +" + std::to_string(h->leftover().size());
  if (std::holds_alternative<HeadTooLarge>(o)) return "too large";
  if (std::holds_alternative<HeadClosed>(o)) return "closed";
  return "error";
}

TEST(ReadHead, LimitsAndBoundaries) {
  constexpr std::size_t kLimit = 131'072;
  const std::string line = "GET / HTTP/1.1\r\n";
  // Builds a head of exactly `total` bytes: 16 for the request line, 3 for "X: ", 4 for the
  // ending, and filler for the rest, which is 131049 for the limit used here. A total under 23
  // would wrap the subtraction.
  auto exact = [&](std::size_t total) {
    std::string h = line + "X: ";
    h += std::string(total - h.size() - 4, 'v');
    return h + "\r\n\r\n";
  };
  struct Row {
    std::string name;
    std::vector<std::string> writes;
    bool close = false;
    std::string want;
  };
  // The head of exactly the limit is taken because the reader looks for the blank line before it
  // checks the size; as many bytes without one are too large.
  const Row rows[] = {
      {"one read", {line + "\r\nrest"}, false, "head 18 +4"},
      {"the blank line split across reads", {line + "A: b\r\n", "\r\nabc"}, false, "head 24 +3"},
      {"cut into single bytes", {"G", "E", "T /", " HTTP/1.1\r", "\n", "\r", "\n"}, false, "head 18 +0"},
      {"exactly the limit", {exact(kLimit)}, false, "head 131072 +0"},
      {"the limit without a blank line", {std::string(kLimit, 'a'), "x"}, false, "too large"},
      {"a partial head, then closed", {line}, true, "closed"},
      {"closed at once", {}, true, "closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair p;
    std::thread writer([&] {
      for (const auto& w : row.writes) {
        boost::asio::write(p.theirs, boost::asio::buffer(w));
        // The pause makes it likely that each piece arrives in a read of its own, which exercises
        // the search across a boundary. The expected results hold even if pieces merge.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Ends only the sending direction, so the reader meets an orderly end of stream. In the
      // other rows the socket stays open and the reader must stop by itself.
      if (row.close) p.theirs.shutdown(tcp::socket::shutdown_send);
    });
    const auto got = p.run(read_head(p.ours, kLimit));
    writer.join();
    EXPECT_EQ(describe(got), row.want);
  }
}

// The first watch lasts 200 ms, and the coroutine goes on for 400 ms after the read, so a watch
// that wrongly survived would have time to close the socket.
TEST(SocketDeadline, ClosesTheWatchedSocketOnlyWhileItWatches) {
  using namespace std::chrono_literals;
  struct Row {
    std::string name;
    bool send_head;  // the page sends a whole head at once
    bool rewatch;    // the watch moves to another socket before the first one's time
    std::string want;
    bool expired;
    bool open_after;  // the first socket, once the first time has long passed
  };
  const Row rows[] = {
      {"a silent page", false, false, "error", true, false},
      {"a head in time", true, false, "head 18 +0", false, true},
      {"the watch moved on", true, true, "head 18 +0", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair p, other;
    // Sent before the context runs: the bytes wait in the socket's buffer, and the read finds them
    // long before the deadline.
    if (row.send_head) boost::asio::write(p.theirs, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    bool expired = false;
    // The closure is a temporary, but it lives until run() has returned, and by then the coroutine
    // that uses its captures has ended.
    const auto got = p.run([&]() -> asio::awaitable<HeadOutcome> {
      SocketDeadline deadline(co_await asio::this_coro::executor);
      deadline.arm(p.ours, 200ms);
      auto out = co_await read_head(p.ours, 1024);
      if (row.rewatch) {
        // No new wait starts here: the one under way ends at 200 ms, finds the later time and
        // waits for the rest. The deadline's destructor cancels that, or run() would last the
        // hour.
        deadline.arm(other.ours, 1h);
      } else {
        deadline.disarm();
      }
      // disarm() leaves the flag as it was, so the silent page's expiry can still be read after
      // the watch has ended.
      expired = deadline.expired();
      // Long past the first time: a stale watch must not close anything.
      co_await sleep_for(400ms);
      co_return out;
    }());
    EXPECT_EQ(describe(got), row.want);
    EXPECT_EQ(expired, row.expired);
    EXPECT_EQ(p.ours.is_open(), row.open_after);
    EXPECT_TRUE(other.ours.is_open());
  }
}

TEST(LingerClose, TheRefusalReachesAPageStillSending) {
  struct Row {
    std::size_t sent;
    bool answer_whole;  // over the cut the page may see a reset instead
  };
  // One size on each side of kLingerBytes (1048576): 65536 bytes are drained to their end, 2000000
  // are not.
  for (const Row row : {Row{64 * 1024, true}, Row{2'000'000, false}}) {
    SCOPED_TRACE(row.sent);
    Pair p;
    std::string answer;
    std::thread page([&] {
      const std::string body(row.sent, 'x');
      boost::system::error_code ec;
      // Writes the whole body before reading anything, like a page that looks at the answer only
      // once its request is out. Errors are ignored because the larger body may be cut off by our
      // close.
      boost::asio::write(p.theirs, boost::asio::buffer(body), ec);
      p.theirs.shutdown(tcp::socket::shutdown_send, ec);
      boost::asio::read(p.theirs, boost::asio::dynamic_buffer(answer), ec);
    });
    const std::string refusal = build_answer(404, std::nullopt, {}, false);
    const auto ec = p.run([&]() -> asio::awaitable<boost::system::error_code> {
      const auto e = co_await write_all(p.ours, refusal);
      if (e) co_return e;
      co_return co_await linger_close(p.ours);
    }());
    // 2 MB is more than is read: the close comes while the page still writes.
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(p.ours.is_open());
    // The thread fills `answer`, so it is compared only after the join. Our socket is closed by
    // now, so the page's blocking calls can end.
    page.join();
    if (row.answer_whole) {
      EXPECT_EQ(answer, refusal);
    }
  }
}

}  // namespace
}  // namespace core::relay
