/*
 * Exercises the relay's ids, its single session slot and the two upstream factories. The session
 * test binds a real listener but opens no connection to it: it follows keys through registering,
 * lookup, replacement and removal. The factory tests are tables in which each row gives an input
 * and either what must come out or that it is refused. Upstreams for the session test come from
 * those same factories, so a fault there can fail it too.
 */
#include "core/relay/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <set>
#include <string>

#include "net/client.hpp"

namespace core::relay::brindle_case_core_relay_relay_test {
namespace {

namespace ip = boost::asio::ip;

// The length is checked as well as the digits, because an empty string has no wrong character and
// would pass the second test alone.
bool is_id(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

net::client::NetClient client() {
  auto c = net::client::build_client(net::NetConfig{});
  // A fatal gtest assertion needs a function returning void, so a helper that returns a client has
  // to throw to stop the test.
  if (!c) throw std::runtime_error("no client");
  return *c;
}

RelayUpstream any_upstream() { return *RelayUpstream::pinned("https://h.example", client()); }

TEST(Relay, RandomIdsAre32HexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto id = random_id();
    EXPECT_TRUE(is_id(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 64 means that no two ids were equal.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Relay, BindsOnLoopbackAndKeepsOneSession) {
  boost::asio::io_context ctx;
  auto bound = Relay::bind(ctx.get_executor());
  ASSERT_TRUE(bound) << bound.error();
  Relay& relay = *bound->relay;
  const auto at = bound->listener.local_endpoint();
  EXPECT_EQ(at.address(), ip::make_address("127.0.0.1"));
  // The port is read from the listener itself, which shows that the one in the relay's URLs is the
  // one really listened on.
  EXPECT_EQ(at.port(), relay.port());
  EXPECT_NE(relay.port(), 0);
  EXPECT_TRUE(is_id(relay.token()));

  const auto first = relay.register_session(any_upstream());
  EXPECT_TRUE(is_id(first.key));
  EXPECT_EQ(first.url, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/" + relay.token() + "/" + first.key);
  EXPECT_TRUE(relay.upstream(first.key));

  // A second registration leaves only the second key.
  // (A loopback upstream needs a policy that allows private addresses.)
  const auto direct = RelayUpstream::direct({ip::make_address("127.0.0.1"), 9000}, net::NetConfig::make(true));
  ASSERT_TRUE(direct) << direct.error();
  const auto second = relay.register_session(*direct);
  EXPECT_NE(first.key, second.key);
  EXPECT_FALSE(relay.upstream(first.key));
  ASSERT_TRUE(relay.upstream(second.key));
  EXPECT_FALSE(relay.upstream(second.key)->is_pinned());

  // A replaced key and a key that never existed both report false, and neither call may disturb
  // the live session, which the next lookup confirms.
  EXPECT_FALSE(relay.unregister(first.key));
  EXPECT_FALSE(relay.unregister("00000000000000000000000000000000"));
  EXPECT_TRUE(relay.upstream(second.key));
  EXPECT_TRUE(relay.unregister(second.key));
  EXPECT_FALSE(relay.upstream(second.key));
  EXPECT_FALSE(relay.unregister(second.key));
}

TEST(Relay, PinnedUpstreamOnlyFromAStrictHttpsOrigin) {
  struct Row {
    std::string origin;
    std::optional<std::string> authority;  // none: refused
  };
  // Accepted rows show what the parser normalises: the host becomes lower case and the default
  // port 443 disappears, while 8443 stays. The row with a tab inside the host depends on the byte
  // check made before parsing, as the parser would drop the tab and accept h.example.
  const Row rows[] = {
      {"https://h.example", "h.example"},
      {"https://h.example/", "h.example"},
      {"https://h.example:8443", "h.example:8443"},
      {"https://h.example:443", "h.example"},
      {"https://H.Example", "h.example"},
      {"https://127.0.0.1:9443", "127.0.0.1:9443"},
      {"https://[::1]:9443", "[::1]:9443"},
      {"http://h.example", std::nullopt},
      {"wss://h.example", std::nullopt},
      {"https://u:p@h.example", std::nullopt},
      {"https://u@h.example", std::nullopt},
      {"https://h.example/lk", std::nullopt},
      {"https://h.example?x=1", std::nullopt},
      {"https://h.example?", std::nullopt},
      {"https://h.example#f", std::nullopt},
      {" https://h.example", std::nullopt},
      {"https://h.exa\tmple", std::nullopt},
      {"https://", std::nullopt},
      {"h.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    auto up = RelayUpstream::pinned(row.origin, client());
    if (!row.authority) {
      ASSERT_FALSE(up);
      // The message must quote the origin exactly as given, blanks and tabs included, not in a
      // parsed form.
      EXPECT_EQ(up.error(), "relay upstream origin " + row.origin + " is not https://<host>[:port]");
      continue;
    }
    ASSERT_TRUE(up) << up.error();
    ASSERT_TRUE(up->as_pinned());
    EXPECT_EQ(up->as_pinned()->authority, *row.authority);
    EXPECT_EQ(up->as_pinned()->base_path, "/lk");
  }
}

TEST(Relay, DirectUpstreamOnlyOnAnAllowedLoopbackAddress) {
  net::NetConfig open = net::NetConfig::make(true);
  net::NetConfig closed = net::NetConfig::make(false);
  net::NetConfig listed = net::NetConfig::make(false);
  listed.allow_addresses = {ip::make_address("127.0.0.2")};
  struct Row {
    std::string address;
    std::uint16_t port;
    const net::NetConfig* policy;
    bool accepted;
  };
  const Row rows[] = {
      {"10.0.0.5", 80, &open, false},
      {"2001:db8::1", 443, &open, false},
      {"0.0.0.0", 1, &open, false},
      {"::", 1, &open, false},
      {"::ffff:127.0.0.1", 9000, &open, false},
      {"192.168.1.1", 9000, &open, false},
      {"8.8.8.8", 53, &open, false},
      {"127.0.0.1", 0, &open, false},
      {"127.0.0.2", 9000, &open, true},
      {"127.255.255.254", 9000, &open, true},
      {"::1", 9000, &open, true},
      // Loopback is private: refused unless the policy allows it.
      {"127.0.0.2", 9000, &closed, false},
      {"127.0.0.2", 9000, &listed, true},
      {"127.0.0.3", 9000, &listed, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address + ":" + std::to_string(row.port));
    const ip::tcp::endpoint at(ip::make_address(row.address), row.port);
    auto up = RelayUpstream::direct(at, *row.policy);
    // error() may be read only when there is no value, hence the condition inside the failure
    // message.
    EXPECT_EQ(up.has_value(), row.accepted) << (up ? "" : up.error());
    if (up) {
      ASSERT_TRUE(up->as_direct());
      EXPECT_EQ(up->as_direct()->address, at);
    }
  }
}

}  // namespace
}  // namespace core::relay
