// The upgraded websocket against real peers on loopback: Node's ws and
// Python's websockets in both roles, and chromium's WebSocket as a client of
// the server role. A fixture writes or reads the HTTP handshake itself and
// hands over the socket and what came after the head, as the relay does.
#include "net/ws_upgraded.hpp"

#include "net/test_peers.hpp"
#include "net/ws.hpp"
#include "platform/testing/peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace net::ws::brindle_case_net_ws_upgraded_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace net::testing;
using Ws = WebSocket<tcp::socket>;

const fs::path kPeerDir = fs::path(BRINDLE_SOURCE_DIR) / "tests" / "ws_peer";
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Stops a scenario; the future carries it to the test.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

template <class T>
T run_io(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of a header in a head, its name compared without case.
std::string header(const std::string& head, const std::string& name) {
  const auto l = lower(head);
  const auto at = l.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return {};
  const auto from = at + 3 + name.size();
  auto v = head.substr(from, head.find("\r\n", from) - from);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

struct Upgraded {
  tcp::socket socket;
  std::string head;
  std::string leftover;
};

// Reads a head and then until at least `min_leftover` bytes follow it.
asio::awaitable<Upgraded> read_head(tcp::socket s, std::size_t min_leftover) {
  std::string buf;
  std::size_t end = std::string::npos;
  while (end == std::string::npos || buf.size() - end < min_leftover) {
    char chunk[4096];
    const std::size_t n = co_await s.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    buf.append(chunk, n);
    if (end == std::string::npos) {
      const auto at = buf.find("\r\n\r\n");
      if (at != std::string::npos) end = at + 4;
    }
  }
  co_return Upgraded{std::move(s), buf.substr(0, end), buf.substr(end)};
}

// The client's side of the handshake, written and checked here.
asio::awaitable<Upgraded> dial(std::uint16_t port, std::size_t min_leftover) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(kKey) +
                          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  auto up = co_await read_head(std::move(s), min_leftover);
  require(up.head.starts_with("HTTP/1.1 101"), "no 101: " + up.head);
  require(header(up.head, "Sec-WebSocket-Accept") == client::websocket_accept(kKey), "wrong accept value");
  co_return up;
}

// The server's side: reads the request, answers 101.
asio::awaitable<Upgraded> accept_upgrade(tcp::acceptor& a, std::size_t min_leftover) {
  auto s = co_await a.async_accept(asio::use_awaitable);
  auto up = co_await read_head(std::move(s), 0);
  const auto accept = client::websocket_accept(header(up.head, "Sec-WebSocket-Key"));
  require(accept.has_value(), "no key in " + up.head);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      *accept + "\r\n\r\n";
  co_await asio::async_write(up.socket, asio::buffer(answer), asio::use_awaitable);
  // Whatever the client sent first, read together with its handshake.
  while (up.leftover.size() < min_leftover) {
    char chunk[4096];
    const std::size_t n = co_await up.socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    up.leftover.append(chunk, n);
  }
  co_return up;
}

bool wait_for_line(const fs::path& file, const std::string& line) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);)
      if (l == line) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct PeerKind {
  const char* name;
  std::vector<std::string> command;
  const char* probe;  // a shell command that succeeds when the peer can run
};

const PeerKind kNode{"node", {"node", (kPeerDir / "plain.js").string()},
                     "command -v node >/dev/null 2>&1 && test -d tests/ws_peer/node_modules/ws"};
const PeerKind kPython{"python", {"/usr/bin/python3", (kPeerDir / "peer.py").string()},
                       "/usr/bin/python3 -c 'import websockets' 2>/dev/null"};

using Param = std::tuple<const PeerKind*, Role>;

class WsPeer : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    peer_ = std::get<0>(GetParam());
    role_ = std::get<1>(GetParam());
    const std::string probe = std::string("cd ") + BRINDLE_SOURCE_DIR + " && " + peer_->probe;
    if (std::system(probe.c_str()) != 0) BRINDLE_PEER_MISSING(peer_->name);
    dir_ = temp_dir(std::string("wsup-") + peer_->name);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    log_ = dir_ / (name + ".log");
    fs::remove(log_);
    port_ = free_port();
    if (role_ == Role::Client) {
      start({"server", std::to_string(port_)});
      ASSERT_TRUE(wait_for_port(port_)) << "peer did not start";
    } else {
      acceptor_.emplace(io_, tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    }
  }
  void TearDown() override { children_.clear(); }

  void start(std::vector<std::string> args) {
    auto argv = peer_->command;
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(log_.string());
    children_.push_back(std::make_unique<Child>(argv));
  }

  // A connection to the peer with its "hello" read from the handshake's
  // leftover, which holds the whole of that first frame.
  asio::awaitable<Ws> open(Limits limits = {}) {
    // The peer's first frame: 7 bytes from a server, 11 masked ones from a client.
    std::optional<Upgraded> up;
    if (role_ == Role::Client) {
      up.emplace(co_await dial(port_, 7));
    } else {
      start({"client", "ws://127.0.0.1:" + std::to_string(port_) + "/"});
      up.emplace(co_await accept_upgrade(*acceptor_, 11));
    }
    require(!up->leftover.empty(), "the first frame did not come with the head");
    auto ws = Ws::open(std::move(up->socket), role_, up->leftover, limits);
    auto hello = co_await ws.read();
    require(hello && hello->kind == MessageKind::Text && hello->data == "hello", "no hello first");
    co_return ws;
  }

  template <class F>
  void scenario(F f) {
    run_io(io_, [&]() -> asio::awaitable<void> { co_await f(); }());
  }

  const PeerKind* peer_ = nullptr;
  Role role_ = Role::Server;
  fs::path dir_, log_;
  std::uint16_t port_ = 0;
  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::unique_ptr<Child>> children_;
};

asio::awaitable<Message> must_read(Ws& ws) {
  auto m = co_await ws.read();
  require(m.has_value(), m ? "" : "read failed: " + to_string(m.error()));
  co_return std::move(*m);
}

asio::awaitable<void> must_send(Ws& ws, std::string_view data, MessageKind kind) {
  auto r = co_await ws.send(data, kind);
  require(r.has_value(), r ? "" : "send failed: " + to_string(r.error()));
}

TEST_P(WsPeer, EchoesMessagesOfEverySize) {
  struct Case {
    MessageKind kind;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {MessageKind::Text, 0},       {MessageKind::Binary, 0},      {MessageKind::Text, 5},
      {MessageKind::Binary, 125},   {MessageKind::Text, 126},      {MessageKind::Binary, 65'535},
      {MessageKind::Text, 65'536},  {MessageKind::Binary, 1 << 20}, {MessageKind::Text, 1 << 20},
  };
  scenario([&]() -> asio::awaitable<void> {
    auto ws = co_await open();
    for (const auto& c : cases) {
      std::string data(c.size, 'a');
      for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = c.kind == MessageKind::Text ? char('a' + i % 26) : char(i * 7 + (i >> 9));
      co_await must_send(ws, data, c.kind);
      const auto back = co_await must_read(ws);
      EXPECT_EQ(back.kind, c.kind) << c.size;
      EXPECT_TRUE(back.data == data) << "size " << c.size << " came back as " << back.data.size();
    }
    co_await ws.close();
  });
}

// A relay's sends: written at once when the socket takes them, otherwise
// finished by send_rest. 6 MiB is more than a loopback socket's largest
// send buffer (4 MiB), so its frame is always left half written.
TEST_P(WsPeer, SendsTheSocketCannotTakeAtOnceAreFinishedLater) {
  struct Case {
    MessageKind kind;
    std::size_t size;
    bool at_once;
  };
  const std::vector<Case> cases = {
      {MessageKind::Text, 5, true},
      {MessageKind::Binary, 6 << 20, false},
      {MessageKind::Binary, 9000, true},
  };
  scenario([&]() -> asio::awaitable<void> {
    auto ws = co_await open({8 << 20, 8 << 20});
    auto writer = ws.writer();
    for (const auto& c : cases) {
      std::string data(c.size, '\0');
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7 + (i >> 12)) % 26);
      auto r = writer.try_send_kept(data, c.kind);
      EXPECT_EQ(r.has_value(), c.at_once) << c.size;
      if (!r) r = co_await writer.send_rest(data, c.kind);
      require(r->has_value(), "send failed");
      const auto back = co_await must_read(ws);
      EXPECT_EQ(back.kind, c.kind) << c.size;
      EXPECT_TRUE(back.data == data) << "size " << c.size << " came back as " << back.data.size();
    }
    co_await ws.close();
  });
}

TEST_P(WsPeer, JoinsFragmentedMessagesAndAnswersPings) {
  scenario([&]() -> asio::awaitable<void> {
    auto ws = co_await open();
    co_await must_send(ws, "cmd:fragments", MessageKind::Text);
    auto m = co_await must_read(ws);
    EXPECT_EQ(m.kind, MessageKind::Text);
    EXPECT_EQ(m.data, "fragmented");
    m = co_await must_read(ws);
    EXPECT_EQ(m.kind, MessageKind::Binary);
    EXPECT_EQ(m.data, std::string("\1\2\3"));
    // The peer pings; our pong carries its payload back.
    co_await must_send(ws, "cmd:ping:tick", MessageKind::Text);
    m = co_await must_read(ws);
    EXPECT_EQ(m.data, "pong:tick");
    // Our ping's pong is dropped on the way to the next message.
    auto p = co_await ws.ping("ours");
    EXPECT_TRUE(p.has_value());
    co_await must_send(ws, "after the ping", MessageKind::Text);
    m = co_await must_read(ws);
    EXPECT_EQ(m.data, "after the ping");
    co_await ws.close();
  });
}

TEST_P(WsPeer, ClosedByThePeerWithItsCodeAndReason) {
  scenario([&]() -> asio::awaitable<void> {
    auto ws = co_await open();
    co_await must_send(ws, "cmd:close:4001:peer is done", MessageKind::Text);
    const auto m = co_await must_read(ws);
    EXPECT_EQ(m.kind, MessageKind::Close);
    EXPECT_EQ(m.code, 4001);
    EXPECT_EQ(m.data, "peer is done");
    const auto after = co_await ws.read();
    EXPECT_FALSE(after.has_value());
  });
  // Our answer carried the peer's code back.
  EXPECT_TRUE(wait_for_line(log_, "closed 4001 "));
}

TEST_P(WsPeer, ClosedByUsWithOurCodeAndReason) {
  scenario([&]() -> asio::awaitable<void> {
    auto ws = co_await open();
    auto c = co_await ws.close(4002, "we are done");
    EXPECT_TRUE(c.has_value());
    const auto m = co_await must_read(ws);
    EXPECT_EQ(m.kind, MessageKind::Close);
    EXPECT_EQ(m.code, 4002);
    auto more = co_await ws.send("late", MessageKind::Text);
    require(!more.has_value(), "a message went out after our close");
    EXPECT_EQ(more.error().kind, ErrorKind::Closed);
  });
  EXPECT_TRUE(wait_for_line(log_, "closed 4002 we are done"));
}

TEST_P(WsPeer, RefusesAMessageOverTheLimitWith1009) {
  scenario([&]() -> asio::awaitable<void> {
    auto ws = co_await open({64 * 1024, 100 * 1024});
    // Echoed back to us in one frame that is over our frame limit.
    co_await must_send(ws, std::string(70'000, 'z'), MessageKind::Binary);
    auto m = co_await ws.read();
    require(!m.has_value(), "an oversized message was read");
    EXPECT_EQ(m.error().kind, ErrorKind::FrameTooLarge);
  });
  EXPECT_TRUE(wait_for_line(log_, "closed 1009 frame over the size limit"));
}

INSTANTIATE_TEST_SUITE_P(Peers, WsPeer,
                         ::testing::Combine(::testing::Values(&kNode, &kPython),
                                            ::testing::Values(Role::Server, Role::Client)),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param)->name) +
                                  (std::get<1>(i.param) == Role::Server ? "AsOurClient" : "AsOurServer");
                         });

// After the close that a read error sends, as a server should: the peer's
// remaining bytes are read until it closes, or closing on them would reset
// the connection and the peer could lose our close unread.
asio::awaitable<void> drain(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> sink(65536);
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
  }
}

// The server role behind chromium's WebSocket: "close-me" makes the server
// close; every other message is echoed.
asio::awaitable<std::vector<Message>> browser_server(tcp::acceptor& a) {
  std::vector<Message> closes;
  for (int conn = 0; conn < 3; ++conn) {
    auto up = co_await accept_upgrade(a, 0);
    auto ws = Ws::open(std::move(up.socket), Role::Server, up.leftover, {256 * 1024, 256 * 1024});
    co_await must_send(ws, "hello", MessageKind::Text);
    for (;;) {
      auto m = co_await ws.read();
      if (!m) {
        co_await drain(ws.stream());
        break;
      }
      if (m->kind == MessageKind::Close) {
        closes.push_back(std::move(*m));
        break;
      }
      if (m->data == "close-me") {
        co_await ws.close(4003, "server done");
        continue;
      }
      co_await must_send(ws, m->data, m->kind);
    }
  }
  co_return closes;
}

TEST(WsBrowser, ChromiumTalksToTheServerRole) {
  if (std::system("command -v node >/dev/null 2>&1 && test -x /usr/bin/chromium") != 0 ||
      !fs::exists(kPeerDir / "node_modules" / "playwright-core"))
    BRINDLE_PEER_MISSING("node, chromium or tests/ws_peer/node_modules/playwright-core");
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = a.local_endpoint().port();
  const auto dir = temp_dir("wsbrowser");
  const auto out = dir / "seen.json";
  const std::string cmd = "node " + (kPeerDir / "browser.js").string() + " ws://127.0.0.1:" + std::to_string(port) +
                          "/ > " + out.string();
  auto browser = std::async(std::launch::async, [&] { return std::system(cmd.c_str()); });
  const auto closes = run_io(io, browser_server(a));
  ASSERT_EQ(browser.get(), 0);
  const auto seen = read_file(out);
  fs::remove_all(dir);
  for (const char* want : {
           R"("hello":{"text":"hello"})",
           R"("text":{"text":"text é"})",
           R"("binary":{"binary":[0,1,255]})",
           R"("empty":{"text":""})",
           R"("big":true)",
           R"("serverClose":{"close":4003,"reason":"server done","clean":true})",
           R"("pageClose":{"close":4004,"reason":"","clean":true})",
           R"("tooBig":{"close":1009,)",
       })
    EXPECT_NE(seen.find(want), std::string::npos) << want << " not in " << seen;
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].code, 4003);  // the page's answer to ours
  EXPECT_EQ(closes[1].code, 4004);
  EXPECT_EQ(closes[1].data, "page done");
}

}  // namespace
}  // namespace net::ws
