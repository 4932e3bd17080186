#include "net/connect.hpp"

#include <boost/asio/io_context.hpp>

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "net/test_support.hpp"

// Every exception thrown in this test program is counted on its way out.
namespace {
std::atomic<int> g_thrown{0};
}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const auto real = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  g_thrown.fetch_add(1);
  real(object, type, destroy);
  __builtin_unreachable();
}

namespace net::client::brindle_case_net_connect_test {
namespace {

namespace asio = boost::asio;
using tcp = ip::tcp;
using namespace std::chrono_literals;

tcp::endpoint E(const char* a, std::uint16_t port) { return {ip::make_address(a), port}; }

TEST(Interleave, Families) {
  struct Case {
    Endpoints in, out;
  };
  auto v6a = E("::1", 1), v6b = E("::1", 2), v6c = E("::1", 3), v4a = E("127.0.0.1", 1), v4b = E("127.0.0.1", 2);
  const Case cases[] = {
      {{v6a, v6b, v4a}, {v6a, v4a, v6b}},
      {{v4a, v4b, v6a, v6b, v6c}, {v4a, v6a, v4b, v6b, v6c}},
      {{v6a, v6b, v6c}, {v6a, v6b, v6c}},
      {{v4a}, {v4a}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(interleave_families(c.in), c.out);
}

TEST(ApplyPort, Rule) {
  Endpoints addrs = {E("10.0.0.1", 0), E("10.0.0.2", 8443)};
  EXPECT_EQ(apply_port(addrs, 9000), (Endpoints{E("10.0.0.1", 9000), E("10.0.0.2", 9000)}));
  EXPECT_EQ(apply_port(addrs, std::nullopt), (Endpoints{E("10.0.0.1", 443), E("10.0.0.2", 8443)}));
}

// A loopback port with nothing listening: connecting is refused at once.
tcp::endpoint closed_port(const char* addr) {
  asio::io_context ctx;
  tcp::acceptor a(ctx, E(addr, 0));
  auto ep = a.local_endpoint();
  a.close();
  return ep;
}

// A listener whose accept queue is full: new connections stay pending.
struct Pending {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  tcp::socket filler{ctx};
  explicit Pending(const char* addr) {
    acceptor.open(ip::make_address(addr).is_v4() ? tcp::v4() : tcp::v6());
    acceptor.bind(E(addr, 0));
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

struct Live {
  asio::io_context ctx;
  tcp::acceptor acceptor;
  explicit Live(const char* addr) : acceptor(ctx, E(addr, 0)) {}
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

struct Watch {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<Endpoints> seen = std::make_shared<Endpoints>();
  ConnectOptions options(std::chrono::steady_clock::duration stagger) const {
    ConnectOptions o;
    o.stagger = stagger;
    o.on_attempt = [mu = mu, seen = seen](const tcp::endpoint& e) {
      std::lock_guard lock(*mu);
      seen->push_back(e);
    };
    return o;
  }
};

// What the tests look at in a connected stream, read before the stream and
// its io_context go away.
struct Connected {
  tcp::endpoint remote;
  bool nodelay = false;
};

asio::awaitable<std::expected<Connected, NetError>> probe(Endpoints addrs, ConnectOptions options) {
  auto r = co_await connect_addrs(std::move(addrs), std::move(options));
  if (!r) co_return std::unexpected(r.error());
  tcp::no_delay nodelay;
  r->get_option(nodelay);
  co_return Connected{r->remote_endpoint(), nodelay.value()};
}

// The outcome of connect_within, its stream closed inside the run: a
// stream must not outlive its io_context.
asio::awaitable<std::expected<void, NetError>> connected_within(Endpoints addrs, std::chrono::milliseconds limit) {
  auto r = co_await connect_within(std::move(addrs), limit);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, NetError>{};
}

TEST(ConnectAddrs, EmptyList) {
  auto r = test::run(connect_addrs({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "connect failed: no address");
}

TEST(ConnectAddrs, RefusedAttemptsRunInInterleavedOrderAndReportTheLast) {
  auto v6a = closed_port("::1"), v6b = closed_port("::1"), v4a = closed_port("127.0.0.1");
  Watch w;
  // With an hour's stagger only the refusals can start the next attempt.
  auto r = test::run(connect_addrs({v6a, v6b, v4a}, w.options(1h)));
  ASSERT_FALSE(r);
  EXPECT_EQ(*w.seen, (Endpoints{v6a, v4a, v6b}));
  EXPECT_EQ(r.error().kind(), NetError::Kind::Connect);
  EXPECT_EQ(r.error().text(), endpoint_text(v6b) + ": " + error_code(asio::error::connection_refused).message());
}

TEST(ConnectAddrs, RefusedAttemptStartsTheNextAtOnce) {
  Live live("127.0.0.1");
  auto refused = closed_port("127.0.0.1");
  Watch w;
  auto r = test::run(probe({refused, live.endpoint()}, w.options(1h)));
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->remote, live.endpoint());
  EXPECT_TRUE(r->nodelay);
}

TEST(ConnectAddrs, StaggerStartsTheNextWhileOneIsPending) {
  Pending pending("127.0.0.1");
  Live live("::1");
  Watch w;
  auto r = test::run(probe({pending.endpoint(), live.endpoint()}, w.options(5ms)), 2);
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->remote, live.endpoint());
  EXPECT_EQ(*w.seen, (Endpoints{pending.endpoint(), live.endpoint()}));
}

TEST(ConnectAddrs, TimeLimitCancelsEveryAttempt) {
  Pending a("127.0.0.1"), b("127.0.0.1");
  Watch w;
  // run() returning shows that no attempt was left running.
  auto r = test::run(connect_within({a.endpoint(), b.endpoint()}, 50ms, w.options(1ms)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NetError::Kind::Timeout);
}

TEST(ConnectAddrs, LastErrorAfterAPendingOneIsCancelled) {
  Pending pending("127.0.0.1");
  auto refused = closed_port("127.0.0.1");
  Watch w;
  auto r = test::run(connect_within({refused, pending.endpoint()}, 50ms, w.options(1h)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NetError::Kind::Timeout);
  EXPECT_EQ(*w.seen, (Endpoints{refused, pending.endpoint()}));
}

// The usual ending of the race, the connection winning over its time
// limit, throws nothing: an exception per connection costs more than the
// connect on the loopback.
TEST(ConnectWithin, WinningConnectThrowsNothing) {
  asio::io_context ctx;
  tcp::acceptor listening(ctx, E("127.0.0.1", 0));
  const int before = g_thrown.load();
  auto r = test::run(connected_within({listening.local_endpoint()}, 5s));
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(g_thrown.load() - before, 0);
}

}  // namespace
}  // namespace net::client
