#include "net/resolver.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>

#include <gtest/gtest.h>

#include "net/test_support.hpp"

namespace net::resolver::brindle_case_net_resolver_test {
namespace {

namespace asio = boost::asio;
using tcp = ip::tcp;

tcp::endpoint E(const char* a, std::uint16_t port) { return {ip::make_address(a), port}; }

std::expected<Endpoints, ResolveError> lookup(const Resolver& r, std::string name) {
  // Blocks until the coroutine has ended and its io_context has no work left, so passing the
  // resolver by reference is fine. An exception from the coroutine is rethrown here.
  return test::run(r.lookup(std::move(name)));
}

TEST(NormalizeName, LowerCasesAndValidates) {
  EXPECT_EQ(normalize_name("Example.COM"), "example.com");
  struct Case {
    const char* name;
  };
  for (auto name : {"bad_name.example", "10.0.0.1", "example.org:443", "example.org.", "", "[::1]", "Bad_Name"}) {
    auto r = normalize_name(name);
    ASSERT_FALSE(r) << name;
    // The error carries the name as given: "Bad_Name" is reported with its capitals, not
    // lower-cased.
    EXPECT_EQ(r.error(), ResolveError::invalid_name(name));
  }
}

NetConfig test_mode() {
  auto c = NetConfig::make(false);
  // An engaged but empty map is enough to switch test mode on: a name without an entry then fails
  // instead of going to the system.
  c.test_map.emplace();
  return c;
}

TEST(Resolver, TestModeMaps) {
  auto c = test_mode();
  (*c.test_map)["a.example"] = E("8.8.8.8", 443);
  (*c.test_map)["empty.example"] = E("8.8.4.4", 8443);
  c.sequence_map["seq.example"] = {E("1.1.1.1", 1), E("1.0.0.1", 2)};
  // This name is also in test_map; an empty sequence must give way to that entry.
  c.sequence_map["empty.example"] = {};
  Resolver r(c);

  EXPECT_EQ(lookup(r, "A.Example"), Endpoints{E("8.8.8.8", 443)});
  EXPECT_EQ(lookup(r, "seq.example"), Endpoints{E("1.1.1.1", 1)});
  EXPECT_EQ(lookup(r, "seq.example"), Endpoints{E("1.0.0.1", 2)});
  EXPECT_EQ(lookup(r, "seq.example"), Endpoints{E("1.0.0.1", 2)});
  EXPECT_EQ(lookup(r, "empty.example"), Endpoints{E("8.8.4.4", 8443)});

  auto missing = lookup(r, "Nowhere.example");
  ASSERT_FALSE(missing);
  // Here the error holds the normalized name, so the capital N is gone.
  EXPECT_EQ(missing.error(), ResolveError::not_in_test_map("nowhere.example"));
  EXPECT_EQ(r.system_dns_lookups(), 0u);
}

TEST(Resolver, TestModeKeysAreLowerCaseOnly) {
  auto c = test_mode();
  (*c.test_map)["Upper.example"] = E("8.8.8.8", 443);
  Resolver r(c);
  // The name asked for is lower-cased but map keys are not, so a key with a capital can't be
  // matched.
  EXPECT_FALSE(lookup(r, "upper.example"));
}

TEST(Resolver, OverrideIsTrustedButNeverPastAlwaysRefused) {
  auto c = NetConfig::make(false);
  c.override_map["multi.example"] = E("224.0.0.1", 443);
  c.override_map["lan.example"] = E("10.1.2.3", 8443);
  Resolver r(c);
  auto blocked = lookup(r, "multi.example");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(to_string(blocked.error()),
            "multi.example: every resolved address is refused by the outbound guard ([224.0.0.1])");
  EXPECT_EQ(lookup(r, "LAN.example"), Endpoints{E("10.1.2.3", 8443)});
  EXPECT_EQ(r.system_dns_lookups(), 0u);
}

// Normal mode with the system's answers replaced.
struct Fake {
  std::map<std::string, std::expected<Endpoints, std::string>> answers;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  Resolver::SystemLookup fn() const {
    // The answers are copied when fn() is called, so later additions aren't seen; the log is
    // shared, so every copy of the function appends to the same vector.
    return [answers = answers, asked = asked](const std::string& name) -> std::expected<Endpoints, std::string> {
      asked->push_back(name);
      auto it = answers.find(name);
      if (it == answers.end()) return std::unexpected(std::string("Name or service not known"));
      return it->second;
    };
  }
};

TEST(Resolver, PolicyOverSystemAnswers) {
  Fake fake;
  fake.answers["intra.example"] = Endpoints{E("10.0.0.5", 0)};
  fake.answers["example"] = Endpoints{E("10.0.0.6", 0)};
  fake.answers["mixed.example"] = Endpoints{E("0.0.0.0", 0), E("203.0.114.7", 0)};
  fake.answers["zero.example"] = Endpoints{E("0.0.0.0", 0)};
  fake.answers["none.example"] = Endpoints{};

  struct Case {
    const char* name;
    std::function<void(NetConfig&)> setup;
    std::expected<Endpoints, std::string> want;  // kept addresses or the error text
  };
  const std::string blocked_intra = "intra.example: every resolved address is refused by the outbound guard ([10.0.0.5])";
  const Case cases[] = {
      {"intra.example", [](NetConfig&) {}, std::unexpected(blocked_intra)},
      {"intra.example", [](NetConfig& c) { c.allow_addresses = {ip::make_address("10.0.0.5")}; },
       Endpoints{E("10.0.0.5", 0)}},
      {"intra.example", [](NetConfig& c) { c.allow_addresses = {ip::make_address("::ffff:10.0.0.5")}; },
       std::unexpected(blocked_intra)},
      {"intra.example", [](NetConfig& c) { c.trusted_hosts = {HostRule::suffix("example")}; },
       Endpoints{E("10.0.0.5", 0)}},
      {"example", [](NetConfig& c) { c.trusted_hosts = {HostRule::suffix("example")}; },
       std::unexpected(std::string("example: every resolved address is refused by the outbound guard ([10.0.0.6])"))},
      {"intra.example", [](NetConfig& c) { c.allow_private = true; }, Endpoints{E("10.0.0.5", 0)}},
      {"mixed.example", [](NetConfig&) {}, Endpoints{E("203.0.114.7", 0)}},
      {"zero.example", [](NetConfig& c) { c.allow_private = true; c.trusted_hosts = {HostRule::exact("zero.example")}; },
       std::unexpected(std::string("zero.example: every resolved address is refused by the outbound guard ([0.0.0.0])"))},
      {"none.example", [](NetConfig&) {},
       std::unexpected(std::string("none.example: system DNS lookup failed: no addresses"))},
      {"gone.example", [](NetConfig&) {},
       std::unexpected(std::string("gone.example: system DNS lookup failed: Name or service not known"))},
  };
  for (const auto& c : cases) {
    auto config = NetConfig::make(false);
    c.setup(config);
    // A new resolver per row starts its counter at zero, which is why exactly one lookup is
    // expected below.
    Resolver r(config);
    r.set_system_lookup_for_test(fake.fn());
    auto got = lookup(r, c.name);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(to_string(got.error()), c.want.error());
    }
    // Every resolution reaching the system counts, failed ones too.
    EXPECT_EQ(r.system_dns_lookups(), 1u) << c.name;
  }
}

TEST(Resolver, NothingIsCached) {
  Fake fake;
  fake.answers["a.example"] = Endpoints{E("8.8.8.8", 0)};
  Resolver r(NetConfig::make(false));
  r.set_system_lookup_for_test(fake.fn());
  EXPECT_TRUE(lookup(r, "a.example"));
  EXPECT_TRUE(lookup(r, "A.EXAMPLE"));
  EXPECT_EQ(r.system_dns_lookups(), 2u);
  // Both spellings reach the system lookup already lower-cased.
  EXPECT_EQ(*fake.asked, (std::vector<std::string>{"a.example", "a.example"}));
}

TEST(Resolver, SystemLookupOfLocalhostKeepsTheSystemOrder) {
  Resolver r(NetConfig::make(true));
  // The expected answer comes from the machine itself, so this needs a system that can resolve
  // localhost.
  auto want = system_lookup("localhost");
  ASSERT_TRUE(want) << want.error();
  EXPECT_EQ(lookup(r, "localhost"), *want);
  EXPECT_EQ(r.system_dns_lookups(), 1u);
  // The same answer is refused without allow_private.
  Resolver strict(NetConfig::make(false));
  auto refused = lookup(strict, "localhost");
  ASSERT_FALSE(refused);
  // Only the kind is compared, because the refused addresses in the text vary by machine.
  EXPECT_EQ(refused.error().kind, ResolveError::Kind::Blocked);
}

asio::awaitable<bool> lookup_or_timer(const Resolver& r, std::promise<void>& release) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  // The operator cancels the loser and waits for it to finish too. A lookup that ignored
  // cancellation would hang here, since the release comes only afterwards. Index 1 means the timer
  // won.
  auto v = co_await (r.lookup("slow.example") || t.async_wait(asio::use_awaitable));
  release.set_value();  // the abandoned call may end now
  co_return v.index() == 1;
}

TEST(Resolver, CancelledWaitAbandonsTheLookup) {
  std::promise<void> release;
  // A shared future can be copied into the lambda, which a plain future can't.
  auto released = release.get_future().share();
  Resolver r(NetConfig::make(true));
  r.set_system_lookup_for_test([released](const std::string&) -> std::expected<Endpoints, std::string> {
    released.wait();
    return Endpoints{E("127.0.0.1", 0)};
  });
  EXPECT_TRUE(test::run(lookup_or_timer(r, release))) << "the timer should win";
  // The abandoned lookup still counts, as it had reached the system.
  EXPECT_EQ(r.system_dns_lookups(), 1u);
}

TEST(Resolver, ResolveCarriesTheErrorAsACause) {
  Resolver r(test_mode());
  auto got = test::run(r.resolve("x.example"));
  ASSERT_FALSE(got);
  // The resolver's error must survive the trip through the client's error type with its details
  // intact.
  auto mapped = client::map_error(std::move(got.error()));
  EXPECT_EQ(mapped.kind(), NetError::Kind::Resolve);
  EXPECT_EQ(*mapped.resolve_error(), ResolveError::not_in_test_map("x.example"));
}

}  // namespace
}  // namespace net::resolver
