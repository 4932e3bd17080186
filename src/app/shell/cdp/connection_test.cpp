/*
 * Exercises the framer, the connection and the router without a browser. Rig joins a Connection to
 * one end of a socket pair, and the test reads and writes raw bytes on the other. The io_context
 * runs on the test's own thread, and only inside run_until, so a spawned call does nothing until
 * then. Where the peer has to block on a read or a large write, it gets a thread of its own, which
 * is joined before the assertions that could leave the test early.
 */
#include "app/shell/cdp/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <set>
#include <thread>

#include "base/log.hpp"

namespace app::shell::cdp::brindle_case_app_shell_cdp_connection_test {
namespace {

using namespace std::string_view_literals;

// A connection over a socket pair, with the test playing the browser on the
// other end.
struct Rig {
  // Declared first and so destroyed last, since the connection's descriptors and timers are tied
  // to it.
  asio::io_context io;
  // Set to -1 by a test that closes this end itself, so the destructor does not close it twice.
  int peer = -1;
  std::shared_ptr<Connection> conn;
  std::vector<Event> events;
  bool closed = false;

  explicit Rig(std::size_t ceiling = kMessageCeiling) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    // The connection closes its two ends separately, so it gets a duplicate. The peer sees the end
    // of the stream once both are closed.
    conn = Connection::make(io.get_executor(), sv[0], ::dup(sv[0]), ceiling);
    // Moving the event out is allowed, as the handler gets it by mutable reference and handle()
    // does not use it afterwards.
    conn->on_event([this](Event& e) { events.push_back(std::move(e)); });
    conn->on_closed([this] { closed = true; });
    conn->start();
  }
  ~Rig() {
    if (peer >= 0) ::close(peer);
  }
  // Expects one write to take everything. The peer's end blocks, so a text larger than the socket
  // buffer needs a reader running at the same time.
  void peer_write(std::string_view bytes) { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // What the connection wrote, up to and without the next NUL.
  std::string peer_read_message() {
    // Read byte by byte so that nothing of the next message is taken. If the stream ends first,
    // what came so far is returned.
    std::string out;
    char c;
    while (::read(peer, &c, 1) == 1 && c != '\0') out.push_back(c);
    return out;
  }
  // Runs what is ready at least once, even if done() is already true: passing a function that
  // returns true means one turn of the executor. The limit is 10000 rounds of at most 5 ms, about
  // 50 seconds, after which it returns without failing, so callers check the outcome themselves.
  void run_until(const std::function<bool()>& done) {
    io.restart();
    io.poll();
    for (int i = 0; i < 10000 && !done(); ++i) {
      // run_for returns early and marks the context stopped when no work is left; without a
      // restart the next round would do nothing.
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  }
};

TEST(Framer, CutsAtEachNul) {
  struct Case {
    std::vector<std::string_view> reads;
    std::vector<std::string> messages;
    std::vector<std::size_t> oversize;
  };
  // Each case lists the reads, the messages expected and the sizes reported as too large, against
  // a ceiling of 10. A dropped message is reported by its full length: 8, 8 and 2 bytes over three
  // reads give 18.
  const Case cases[] = {
      {{"{\"a\":1}\0"sv}, {R"({"a":1})"}, {}},
      {{"{\"a\"", ":1}", "\0"sv}, {R"({"a":1})"}, {}},                   // split reads
      {{"{}\0[]\0"sv}, {"{}", "[]"}, {}},                              // two in one read
      {{"{}\0["sv, "]\0"sv}, {"{}", "[]"}, {}},
      {{"0123456789ABCDEF\0{}\0"sv}, {"{}"}, {16}},                   // oversize, then the next one whole
      {{"01234567", "89ABCDEF", "GH\0{}\0"sv}, {"{}"}, {18}},          // oversize across reads
      {{"0123456789\0"sv}, {"0123456789"}, {}},                       // right at the ceiling
      {{"\0"sv}, {""}, {}},
  };
  for (const auto& c : cases) {
    // A new framer for each case, so no half message carries over.
    Framer f(10);
    std::vector<std::string> got;
    std::vector<std::size_t> over;
    for (auto r : c.reads)
      f.feed(r, [&](std::string& m) { got.push_back(std::move(m)); }, [&](std::size_t n) { over.push_back(n); });
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(over, c.oversize);
  }
}

TEST(Connection, AnswersEventsAndErrors) {
  Rig rig;
  std::optional<CallResult> ok, err;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    json::Value params = json::Value::object();
    params.set("expression", "1+1");
    ok = co_await rig.conn->call("Runtime.evaluate", params, "S1");
  }, asio::detached);
  // One turn, in which the call writes its command and starts to wait.
  rig.run_until([] { return true; });
  std::thread browser([&] {
    EXPECT_EQ(rig.peer_read_message(),
              R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1"},"sessionId":"S1"})");
    // An answer for an id nobody asked, an event split over writes, then the answer.
    rig.peer_write("{\"id\":99,\"result\":{}}\0"sv);
    // The cut falls inside the key params, so parsing each read on its own would fail.
    rig.peer_write(R"({"method":"Target.x","sessionId":"Z","par)");
    // The event comes before the answer in the stream, so once ok is set the event has been
    // delivered too and needs no wait of its own.
    rig.peer_write("ams\":{\"v\":1}}\0{\"id\":1,\"result\":{\"result\":{\"value\":2}}}\0"sv);
  });
  rig.run_until([&] { return ok.has_value(); });
  // Joined before the first ASSERT: that macro returns from the test, and destroying a thread not
  // yet joined ends the program.
  browser.join();
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->find("result")->find("value")->as_u64(), 2u);
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].session, "Z");
  EXPECT_EQ(rig.events[0].method, "Target.x");
  EXPECT_EQ(rig.events[0].params.find("v")->as_u64(), 1u);

  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { err = co_await rig.conn->call("Nope.nope"); }, asio::detached);
  // The second command on this connection gets id 2, which the peer's answer below relies on.
  rig.run_until([] { return true; });
  std::thread browser2([&] {
    rig.peer_read_message();
    rig.peer_write("{\"id\":2,\"error\":{\"code\":-32601,\"message\":\"'Nope.nope' wasn't found\"}}\0"sv);
  });
  rig.run_until([&] { return err.has_value(); });
  browser2.join();
  ASSERT_TRUE(err && !*err);
  EXPECT_EQ(err->error(), (CdpError{CdpError::Kind::protocol, -32601, "'Nope.nope' wasn't found"}));
}

TEST(Connection, CallAllWritesInOrderAndGivesAnswersInOrder) {
  // The browser answers as it pleases: the last first, one refused, and the
  // first one only after the others (its timer had nobody waiting yet when
  // the later answers came in).
  Rig rig;
  std::optional<std::vector<CallResult>> got;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    std::vector<Command> cmds;
    cmds.push_back({"Page.enable", json::Value::object(), "S1"});
    cmds.push_back({"Nope.nope"});
    cmds.push_back({"Browser.getVersion"});
    got = co_await rig.conn->call_all(std::move(cmds));
  }, asio::detached);
  rig.run_until([] { return true; });
  std::thread browser([&] {
    EXPECT_EQ(rig.peer_read_message(), R"({"id":1,"method":"Page.enable","params":{},"sessionId":"S1"})");
    EXPECT_EQ(rig.peer_read_message(), R"({"id":2,"method":"Nope.nope","params":{}})");
    EXPECT_EQ(rig.peer_read_message(), R"({"id":3,"method":"Browser.getVersion","params":{}})");
    // Ids 3 and 2 are answered while call_all still waits on id 1, so their timers are cancelled
    // with nobody waiting. If call_all did not look at result first, it would then sit out the 30
    // second deadline.
    rig.peer_write("{\"id\":3,\"result\":{\"product\":\"Chrome/156.0\"}}\0"sv);
    rig.peer_write("{\"id\":2,\"error\":{\"code\":-32601,\"message\":\"no\"}}\0"sv);
    rig.peer_write("{\"id\":1,\"result\":{}}\0"sv);
  });
  rig.run_until([&] { return got.has_value(); });
  browser.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE((*got)[0]);
  // An ASSERT, since error() may not be called on a result that holds a value.
  ASSERT_FALSE((*got)[1]);
  EXPECT_EQ((*got)[1].error(), (CdpError{CdpError::Kind::protocol, -32601, "no"}));
  ASSERT_TRUE((*got)[2]);
  EXPECT_EQ((*got)[2]->find("product")->as_string(), "Chrome/156.0");
}

TEST(Connection, CallAllFailsWhatIsLeftWhenThePipeEndsOrTimesOut) {
  {
    Rig rig;
    std::optional<std::vector<CallResult>> got;
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
      std::vector<Command> cmds;
      cmds.push_back({"A.one"});
      cmds.push_back({"A.two"});
      got = co_await rig.conn->call_all(std::move(cmds));
    }, asio::detached);
    rig.run_until([] { return true; });
    EXPECT_EQ(rig.peer_read_message(), R"({"id":1,"method":"A.one","params":{}})");
    EXPECT_EQ(rig.peer_read_message(), R"({"id":2,"method":"A.two","params":{}})");
    rig.peer_write("{\"id\":1,\"result\":{}}\0"sv);
    // Lets the first answer be read before the peer closes; call_all goes on waiting for the
    // second.
    rig.run_until([] { return true; });
    ::close(rig.peer);
    rig.peer = -1;
    rig.run_until([&] { return got.has_value(); });
    ASSERT_TRUE(got);
    EXPECT_TRUE((*got)[0]);
    ASSERT_FALSE((*got)[1]);
    // The answer already received is kept, and only the command still open fails as closed.
    EXPECT_EQ((*got)[1].error().kind, CdpError::Kind::closed);
  }
  {
    Rig rig;
    std::optional<std::vector<CallResult>> got;
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
      std::vector<Command> cmds;
      cmds.push_back({"A.one"});
      // The peer stays open and silent, so the 1 ms deadline is what ends the wait.
      got = co_await rig.conn->call_all(std::move(cmds), std::chrono::milliseconds(1));
    }, asio::detached);
    rig.run_until([&] { return got.has_value(); });
    ASSERT_TRUE(got);
    ASSERT_FALSE((*got)[0]);
    EXPECT_EQ((*got)[0].error().kind, CdpError::Kind::timeout);
  }
}

TEST(Connection, OversizeMessageIsSkippedWithAWarning) {
  auto capture = base::log::Capture::install();
  // With a ceiling of 64, the 200 x's alone are too many, while the second message is 20 bytes
  // long and passes.
  Rig rig(64);
  std::string big = R"({"method":"A.big","params":{"x":")" + std::string(200, 'x') + "\"}}";
  big.push_back('\0');
  big += "{\"method\":\"A.small\"}\0"sv;
  rig.peer_write(big);
  rig.run_until([&] { return !rig.events.empty(); });
  // Exactly one event: the large message must leave no trace but the warning, and must not spoil
  // the one right behind it.
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].method, "A.small");
  EXPECT_EQ(capture->with_message("web view message over the ceiling dropped").size(), 1u);
}

TEST(Connection, EndOfPipeFailsPendingCalls) {
  Rig rig;
  std::vector<CallResult> results;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { results.push_back(co_await rig.conn->call("Browser.getVersion")); },
                   asio::detached);
  // Gets all three commands written and waiting before the pipe ends.
  rig.run_until([] { return true; });
  ::close(rig.peer);
  rig.peer = -1;
  // Waits for both, as cancelling the timers only queues the callers: on_closed runs before their
  // results are in.
  rig.run_until([&] { return results.size() == 3 && rig.closed; });
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CdpError::Kind::closed);
  }
  EXPECT_TRUE(rig.closed);
  // And a call after the end fails at once.
  std::optional<CallResult> late;
  // Answered from the closed_ check in call(), before any id is taken or anything is written.
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { late = co_await rig.conn->call("Browser.getVersion"); }, asio::detached);
  rig.run_until([&] { return late.has_value(); });
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().kind, CdpError::Kind::closed);
}

TEST(Connection, UnansweredCallTimesOut) {
  Rig rig;
  std::optional<CallResult> r;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    r = co_await rig.conn->call("Page.enable", json::Value::object(), {}, std::chrono::milliseconds(1));
  }, asio::detached);
  rig.run_until([&] { return r.has_value(); });
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind, CdpError::Kind::timeout);
  // A late answer for it is dropped.
  rig.peer_write("{\"id\":1,\"result\":{}}\0"sv);
  // The entry for id 1 went with the timeout, so handle() finds nobody to give this to and
  // returns.
  rig.run_until([] { return true; });
}

// Sends from other threads are written there, without the executor: a
// message larger than the pipe holds is finished by the write loop, and the
// messages of one thread stay in their order behind it.
TEST(Connection, SendsFromOtherThreadsKeepTheirOrder) {
  Rig rig;
  // Cannot go out in one piece, so queue() keeps the rest and sets writing_; the small messages
  // sent after it have to line up in the outbox.
  const std::string big(std::size_t{1} << 20, 'b');  // far above a socket's buffer
  constexpr int kPerThread = 200;
  std::thread a([&] {
    json::Value p = json::Value::object();
    p.set("text", big);
    rig.conn->send("A.big", p);
    for (int i = 0; i < kPerThread; ++i) {
      json::Value q = json::Value::object();
      q.set("n", i);
      rig.conn->send("A.n", q, "S");
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kPerThread; ++i)
      rig.conn->send_with("B.n", [&](json::Writer& w) {
        // send_with leaves the whole params value to the callback, braces included.
        w.begin_object();
        w.key("n");
        w.number(i);
        w.end_object();
      });
  });
  // Without the executor, small messages went out at once; the big one
  // needs the write loop once the reader has made room.
  std::vector<json::Value> got;
  std::thread browser([&] {
    std::string buf, chunk(1 << 16, '\0');
    while (got.size() < 1 + 2 * kPerThread) {
      const ssize_t n = ::read(rig.peer, chunk.data(), chunk.size());
      if (n <= 0) break;
      buf.append(chunk.data(), static_cast<std::size_t>(n));
      // A read may end anywhere, so buf keeps the unfinished tail. Each turn handles one message
      // and cuts it off along with its NUL.
      for (std::size_t nul; (nul = buf.find('\0')) != std::string::npos; buf.erase(0, nul + 1)) {
        auto m = json::parse_value(std::string_view(buf).substr(0, nul));
        ASSERT_TRUE(m && m->is_object());
        got.push_back(std::move(*m));
      }
    }
  });
  a.join();
  b.join();
  // The executor runs for the first time here, after both senders are done: what they left in the
  // outbox goes out now through write_loop.
  rig.run_until([&] { return got.size() == 1 + 2 * kPerThread; });
  browser.join();
  ASSERT_EQ(got.size(), 1u + 2 * kPerThread);
  std::set<std::uint64_t> ids;
  // -1 means A.big has not been seen yet, so a small message of that thread arriving first fails
  // the comparison. The other thread has no such first message and starts at 0. How the two
  // threads mix is left open.
  int next_a = -1, next_b = 0;
  for (const auto& m : got) {
    ids.insert(m.find("id")->as_u64());
    const std::string& method = m.find("method")->as_string();
    if (method == "A.big") {
      EXPECT_EQ(next_a, -1);
      EXPECT_EQ(m.find("params")->find("text")->as_string(), big);
      next_a = 0;
    } else if (method == "A.n") {
      EXPECT_EQ(next_a, static_cast<int>(m.find("params")->find("n")->as_u64())) << "A's messages out of order";
      EXPECT_EQ(m.find("sessionId")->as_string(), "S");
      ++next_a;
    } else {
      ASSERT_EQ(method, "B.n");
      EXPECT_EQ(next_b, static_cast<int>(m.find("params")->find("n")->as_u64())) << "B's messages out of order";
      // An empty session is left out of the message rather than sent as an empty string.
      EXPECT_EQ(m.find("sessionId"), nullptr);
      ++next_b;
    }
  }
  EXPECT_EQ(next_a, kPerThread);
  EXPECT_EQ(next_b, kPerThread);
  // Only uniqueness is checked, for all 401 messages: ids are taken before the lock, so they need
  // not arrive in rising order.
  EXPECT_EQ(ids.size(), got.size()) << "two messages with one id";
}

// Many events in one read are handled in slices, with the thread's other
// work between them: every one arrives, in order.
TEST(Connection, ManyEventsInOneReadKeepTheirOrder) {
  Rig rig;
  constexpr int kCount = 3000;
  std::string bytes;
  for (int i = 0; i < kCount; ++i) {
    bytes += R"({"method":"Fetch.requestPaused","sessionId":"S","params":{"n":)" + std::to_string(i) +
             R"(,"request":{"url":"https://vmedia.brindle.invalid/avatar/x","headers":{"Accept":"image/*"}}}})";
    bytes.push_back('\0');
  }
  // Nearly half a megabyte in one write, which may block until the connection reads, so it cannot
  // be done on the thread that runs the executor.
  std::thread browser([&] { rig.peer_write(bytes); });
  rig.run_until([&] { return rig.events.size() == kCount; });
  browser.join();
  ASSERT_EQ(rig.events.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(rig.events[i].params.find("n")->as_u64(), static_cast<std::uint64_t>(i));
}

// A send after the end writes nothing, and does not touch the descriptor.
TEST(Connection, SendAfterCloseIsDropped) {
  Rig rig;
  rig.conn->close();
  // close() was called outside the executor and is only queued, so it takes effect during this
  // run.
  rig.run_until([&] { return rig.closed; });
  ASSERT_TRUE(rig.closed);
  rig.conn->send("A.late");
  // A read of 0 also shows that both of the connection's descriptors are closed; with one still
  // open this read would block.
  char c;
  // The connection's ends are closed: the peer reads the end, no message.
  EXPECT_EQ(::read(rig.peer, &c, 1), 0);
}

TEST(Router, BySessionAndMethod) {
  Router router;
  int a = 0, b = 0;
  router.on("S", "Runtime.bindingCalled", [&](Event&) { ++a; });
  router.on("", "Target.targetCrashed", [&](Event&) { ++b; });
  // One match for each handler, one event with the right method in the wrong session, and one the
  // other way round.
  Event e1{"S", "Runtime.bindingCalled", {}}, e2{"T", "Runtime.bindingCalled", {}}, e3{"", "Target.targetCrashed", {}},
      e4{"S", "Runtime.other", {}};
  EXPECT_TRUE(router.route(e1));
  EXPECT_FALSE(router.route(e2));  // an unknown session
  EXPECT_TRUE(router.route(e3));
  EXPECT_FALSE(router.route(e4));
  // Drops every handler of that session, so e1, which was routed before, now finds none and a
  // stays at 1.
  router.forget_session("S");
  EXPECT_FALSE(router.route(e1));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

}  // namespace
}  // namespace app::shell::cdp
