/*
 * Checks which error a read or write on a DeadlineStream ends with, over a real loopback
 * connection and in real time. Pair connects both ends and owns the io_context they share;
 * until_done starts one operation and runs that context on the test's own thread until the handler
 * has fired. The peer's late byte hangs on a timer of the same context, so it goes out only while
 * the context runs.
 */
#include "net/deadline_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace net::client::detail::brindle_case_net_deadline_stream_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Our stream and the peer's socket, connected over the loopback.
struct Pair {
  Pair() {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket ours(io);
    // Connecting before the accept works on one thread: the listening socket's backlog completes
    // the connection, so neither call waits for the other.
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    stream.emplace(std::move(ours));
  }

  // Runs until the operation started by `start` completes; its error.
  template <class Start>
  error_code until_done(Start start) {
    std::optional<error_code> got;
    io.restart();  // the context stops whenever it runs out of work
    start([&](error_code ec, std::size_t) { got = ec; });
    while (!got) io.run_one();
    return *got;
  }

  error_code read_one() {
    return until_done([&](auto done) { stream->async_read_some(asio::buffer(byte, 1), done); });
  }

  void peer_writes_after(std::chrono::milliseconds d) {
    poke.expires_after(d);
    poke.async_wait([this](error_code ec) {
      if (!ec) asio::write(peer, asio::buffer("x", 1));
    });
  }

  // Declared first so that it is destroyed last: the sockets and the timer below refer to it.
  asio::io_context io;
  tcp::socket peer{io};
  asio::steady_timer poke{io};
  std::optional<DeadlineStream> stream;
  char byte[1]{};
};

TEST(DeadlineStream, ReadsUnderTheLastDeadlineSet) {
  const auto never = std::optional<std::chrono::milliseconds>{};
  struct Case {
    const char* name;
    std::vector<std::optional<std::chrono::milliseconds>> deadlines;  // set in order; none: never
    std::optional<std::chrono::milliseconds> peer_writes_after;
    error_code expected;
  };
  // In the third case the byte comes at 200ms, past the first deadline of 50ms but within the 10s
  // one, so the read must succeed; in the fourth the 50ms deadline must end the read well before
  // the byte at 2s.
  const Case cases[] = {
      {"no deadline", {}, 100ms, {}},
      {"a silent peer outlasts it", {50ms}, std::nullopt, boost::beast::error::timeout},
      {"a later one keeps the early wait and waits again", {50ms, 10s}, 200ms, {}},
      {"a sooner one replaces the pending wait", {10s, 50ms}, 2s, boost::beast::error::timeout},
      {"cleared before the wait ends", {50ms, never}, 200ms, {}},
  };
  for (const auto& c : cases) {
    Pair p;
    for (const auto& d : c.deadlines) {
      if (d) {
        p.stream->expires_after(*d);
      } else {
        p.stream->expires_never();
      }
    }
    if (c.peer_writes_after) p.peer_writes_after(*c.peer_writes_after);
    EXPECT_EQ(p.read_one(), c.expected) << c.name;
  }
}

TEST(DeadlineStream, AfterATimeoutEveryOperationTimesOut) {
  Pair p;
  p.stream->expires_after(20ms);
  EXPECT_EQ(p.read_one(), boost::beast::error::timeout);
  p.stream->expires_never();
  EXPECT_EQ(p.read_one(), boost::beast::error::timeout);
  EXPECT_FALSE(p.stream->socket().is_open());
}

TEST(DeadlineStream, ADeadlineAlreadyPastFailsTheOperationAtOnce) {
  Pair p;
  p.stream->expires_at(DeadlineStream::clock::now() - 1ms);
  const auto ec = p.until_done([&](auto done) { p.stream->async_write_some(asio::buffer("x", 1), done); });
  EXPECT_EQ(ec, boost::beast::error::timeout);
}

TEST(DeadlineStream, GoingAwayWithAWaitPendingIsSafe) {
  Pair p;
  p.stream->expires_after(10ms);
  p.stream.reset();
  // Blocks without running the context, so the 10ms pass with no handler called; what the wait
  // left behind first runs below, after the stream is gone.
  asio::steady_timer later(p.io, 50ms);
  later.wait();
  p.io.run();  // the wait ends as aborted, or finds the stream gone
}

}  // namespace
}  // namespace net::client::detail
