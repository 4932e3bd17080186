// The relay as the shell starts it: the page origin it answers with CORS
// lines is the first allowed origin, and the loop it starts serves pages
// over a real loopback socket.
#include "app/relayhost/relayhost.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "net/config.hpp"

namespace app::relayhost::brindle_case_app_relayhost_relayhost_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Dereferences the parse result unchecked, so it is for URLs known to parse.
proto::url::Origin origin(std::string_view url) { return proto::url::parse(url)->origin(); }

// Sends one request over a blocking socket and returns everything read until the connection ends.
// The server's context must be running on another thread, or this would wait for an answer that
// cannot come.
std::string ask(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  // The end of the stream is reported as an error; taking it in ec keeps the text read so far
  // instead of throwing.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(RelayHost, AnswersPagesOfTheFirstAllowedOrigin) {
  struct Case {
    const char* name;
    std::vector<proto::url::Origin> allowed;
    std::optional<std::string> page_origin;
  };
  const std::vector<Case> cases = {
      {"the first of two", {origin("https://app.brindle.invalid"), origin("https://other.invalid")},
       "https://app.brindle.invalid"},
      {"a port kept", {origin("https://app.brindle.invalid:8443/x")}, "https://app.brindle.invalid:8443"},
      {"none", {}, std::nullopt},
  };
  // Each case gets its own context, relay and thread. The ASSERT checks all come before the thread
  // starts, because one returning early later would destroy a thread that is still joinable, which
  // terminates the program.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto bound = app::relayhost::bind(ctx.get_executor(), c.allowed);
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(bound->page_origin, c.page_origin);
    ASSERT_NE(bound->relay->port(), 0);
    auto upstream = core::relay::RelayUpstream::direct({asio::ip::address_v4::loopback(), 9}, net::NetConfig::make(true));
    ASSERT_TRUE(upstream);
    const auto session = bound->relay->register_session(std::move(*upstream));
    start_accept_loop(*bound);
    // Starting the loop has taken the listener out of the struct.
    EXPECT_FALSE(bound->listener);
    // Started after the accept loop is queued, since run() returns at once on a context with no
    // work.
    std::thread runner([&ctx] { ctx.run(); });
    // An unknown route of a live session: refused with the CORS lines of the page origin.
    const std::string from = c.page_origin.value_or("https://app.brindle.invalid");
    const std::string answer = ask(bound->relay->port(), "GET /" + bound->relay->token() + "/" + session.key +
                                                             "/nope HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + from +
                                                             "\r\n\r\n");
    // The accept loop keeps waiting for connections, so run() has to be stopped before the join
    // can finish.
    ctx.stop();
    runner.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
    // The header must be there exactly when a page origin is set. The case without one still sends
    // the app's origin, and so shows that the relay does not simply echo what it receives.
    EXPECT_EQ(answer.find("\r\nAccess-Control-Allow-Origin: " + from + "\r\n") != std::string::npos,
              c.page_origin.has_value())
        << answer;
  }
}

// Leaves out the second argument, so this also checks the default permission name.
TEST(RelayHost, LoopbackGrantNamesThePermissionForTheOrigin) {
  const auto p = loopback_grant("https://app.brindle.invalid");
  EXPECT_EQ(p.find("permission")->find("name")->as_string(), "loopback-network");
  EXPECT_EQ(p.find("setting")->as_string(), "granted");
  EXPECT_EQ(p.find("origin")->as_string(), "https://app.brindle.invalid");
}

}  // namespace
}  // namespace app::relayhost
