/*
 * Tests of the instance probe, asked through the page command so that the JSON the page receives
 * is what gets compared. One helper makes a ready target from a base URL, a health URL and a
 * client configuration; another runs a single invocation on a fake shell and returns its answer as
 * text. Targets that need no request come first, then a running test instance, then an nginx
 * serving unusual answers together with set-ups that fail before a request. Logs are captured
 * alongside, since a probe must leave one record of its outcome, either the success or the
 * failure.
 */
#include "app/instance.hpp"

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/context/permissions.hpp"
#include "app/state.hpp"
#include "app/testing/fake_web_shell.hpp"
#include "base/log.hpp"
#include "instance/instance.hpp"
#include "json/record.hpp"
#include "net/test_peers.hpp"
#include "platform/testing/peer.hpp"

namespace app::instance::brindle_case_app_instance_test {
namespace {

namespace fs = std::filesystem;
using namespace net::testing;

// The two URLs are given apart, so a test can send the request anywhere while the origin and the
// expected host still come from the base. EXPECT is used because ASSERT does not compile in a
// function that returns a value.
std::shared_ptr<const InstanceTarget> ready(std::string base, std::string health, const net::NetConfig& cfg) {
  auto client = net::client::build_client(cfg);
  EXPECT_TRUE(client.has_value());
  auto ep = std::make_shared<InstanceEndpoint>(InstanceEndpoint{std::move(base), std::move(health), std::move(*client)});
  return std::make_shared<InstanceTarget>(InstanceTarget{Ready{std::move(ep)}});
}

// The page's answer to check_instance for the target, through the command.
std::string ask(std::shared_ptr<const InstanceTarget> target) {
  // Declared first and so destroyed last, after the shell, the dispatcher and the state that holds
  // its executor.
  base::Runtime rt(1);
  auto state = std::make_shared<AppState>();
  state->executor = rt.executor();
  // The shell's handler calls the dispatcher, and the dispatcher is built on the shell. The empty
  // pointer, captured by reference, breaks the circle; it must be filled before the first invoke.
  std::unique_ptr<commands::Commands> dispatcher;
  testing::FakeWebShell shell(
      context::command_table(context::permission_catalog(std::span<const std::string_view>(commands::kCommandNames))),
      [&](shell::IpcCall& c) { return dispatcher->invoke(c); });
  dispatcher = std::make_unique<commands::Commands>(shell, state);
  // A plain lambda, not a coroutine: it passes its captured target by value, so the command's
  // coroutine holds its own share of it.
  dispatcher->add_async("check_instance", [target](json::Value, shell::Resolver r) {
    return check_instance_command(target, std::move(r));
  });
  return shell.invoke("check_instance").wait().value_or("<none>");
}

TEST(InstanceCheck, TargetsThatAreNotProbed) {
  base::log::ScopedCapture logs;
  EXPECT_EQ(ask(nullptr), R"({"ok":{"kind":"unconfigured"}})");
  // A default-made target holds the variant's first alternative, Unconfigured, and must read the
  // same as a null one.
  EXPECT_EQ(ask(std::make_shared<InstanceTarget>()), R"({"ok":{"kind":"unconfigured"}})");
  EXPECT_EQ(ask(std::make_shared<InstanceTarget>(InstanceTarget{Invalid{"https://bad.example", "no pin for it"}})),
            R"({"ok":{"code":"config","detail":"no pin for it","kind":"error","origin":"https://bad.example"}})");
  // No record of any kind, so neither a failure warning nor the client's outbound line: nothing
  // was sent.
  EXPECT_TRUE(logs->records().empty());
}

TEST(InstanceCheck, SaturatingMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(saturating_ms(nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(saturating_ms(milliseconds(4'294'967'295LL)), 4'294'967'295u);
  EXPECT_EQ(saturating_ms(milliseconds(4'294'967'296LL)), 4'294'967'295u);
  // 200 years are about 6.3e18 ns, still within a signed 64-bit count, and about 6.3e12 ms, far
  // past the 32-bit limit.
  EXPECT_EQ(saturating_ms(hours(24 * 365 * 200)), 4'294'967'295u);
}

// The test instance as the watched instance, in several configurations.
TEST(InstanceCheck, AgainstTheTestInstance) {
  struct Case {
    const char* name;
    std::string service;
    std::vector<std::string> roles;
    std::string base_suffix;  // after the origin
    std::string answer_after_origin;  // the answer, from "origin" on, with {origin}
    bool ok;
  } cases[] = {
      {"healthy, both roles", "vizariz", {"account", "community"}, "/", "", true},
      {"account only, a base ending in //", "vizariz", {"account"}, "//", "", true},
      {"another daemon's spelling", "Vizariz", {"account"}, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::instance::InstanceConfig config;
    config.account.service = c.service;
    config.account.roles = c.roles;
    auto inst = ::instance::TestInstance::start(std::move(config));
    ASSERT_TRUE(inst.has_value()) << inst.error();
    const std::string origin = (*inst)->origin();
    // The port and the pin belong to this running instance, so the client can only be configured
    // after the start.
    auto cfg = config_for("localhost", (*inst)->port(), (*inst)->pin());
    base::log::ScopedCapture logs;
    // The suffix changes the base alone. The origin in the answer must come back without it, so a
    // base ending in "//" still gives the bare origin.
    const std::string got = ask(ready(origin + c.base_suffix, origin + "/healthz", cfg));
    auto v = json::parse_value(got);
    ASSERT_TRUE(v && v->is_object()) << got;
    // The outer "ok" only says that the call was resolved; an error probe is found under it too.
    const json::Value& probe = *v->find("ok");
    EXPECT_EQ(probe.find("origin")->as_string(), origin);
    // The mismatch case also expects one request, because the identity can be checked only once
    // the answer is in.
    auto outbound = logs->with_message("outbound https");
    ASSERT_EQ(outbound.size(), 1u);
    EXPECT_EQ(outbound[0].field("purpose"), "instance-healthz");
    EXPECT_EQ(outbound[0].field("dest"), "localhost");
    if (c.ok) {
      EXPECT_EQ(probe.find("kind")->as_string(), "ok") << got;
      const json::Value& h = *probe.find("healthz");
      EXPECT_EQ(h.find("service")->as_string(), "vizariz");
      EXPECT_EQ(h.find("name")->as_string(), "localhost");
      EXPECT_TRUE(probe.find("elapsed_ms")->is_number());
      auto rec = logs->with_message("instance healthz");
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_EQ(rec[0].target, "Brindle::instance");
      EXPECT_EQ(rec[0].field("ok"), "true");
      EXPECT_EQ(rec[0].field("account"), "true");
      // Only the row with two roles includes "community", so the count stands for that role.
      EXPECT_EQ(rec[0].field("community"), c.roles.size() == 2 ? "true" : "false");
      EXPECT_EQ(rec[0].field("system_dns_lookups"), "0");
      EXPECT_TRUE(rec[0].has("elapsed_ms"));
    } else {
      // The name matches and the service differs by one capital letter, which is enough, as the
      // comparison is byte for byte. The detail names both pairs.
      EXPECT_EQ(got, R"({"ok":{"code":"mismatch","detail":"service Vizariz name localhost, expected vizariz localhost",)"
                     R"("kind":"error","origin":")" + origin + R"("}})");
      auto rec = logs->with_message("instance healthz failed");
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_EQ(rec[0].level, base::log::Level::warn);
      EXPECT_EQ(rec[0].field("code"), "mismatch");
      EXPECT_EQ(rec[0].field("system_dns_lookups"), "0");
    }
  }
}

// Answers no instance gives, from nginx; failures before any request.
TEST(InstanceCheck, Failures) {
  if (!fs::exists("/usr/sbin/nginx")) BRINDLE_PEER_MISSING("nginx");
  const auto dir = temp_dir("instance-check");
  const Cert cert = make_cert(dir, "peer.test");
  {
    // One byte past kMaxHealthBody. The content is "{}" followed by blanks, so the expected detail
    // about the size shows that the limit stopped it and not the parser.
    std::string big(65'537, ' ');
    big.replace(0, 2, "{}");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx is started to serve it.
    std::ofstream(dir / "big.json") << big;
  }
  // /trailing is a complete record followed by " x", so only the rest after it can make it fail.
  // /upper differs from the expected host only in letter case. /healthz says ok false and is still
  // a successful probe.
  const std::string locations = R"(
    location = /h204 { return 204; }
    location = /h500 { return 500 "down"; }
    location = /moved { return 302 https://peer.test/healthz; }
    location = /big { default_type application/json; alias )" + (dir / "big.json").string() + R"(; }
    location = /text { return 200 "all good"; }
    location = /trailing { return 200 '{"ok":true,"service":"vizariz","version":"1","proto":1,"name":"peer.test","roles":[],"test_hooks":false} x'; }
    location = /healthz { return 200 '{"ok":false,"service":"vizariz","version":"1","proto":1,"name":"peer.test","roles":["community"],"test_hooks":false}'; }
    location = /upper { return 200 '{"ok":true,"service":"vizariz","version":"1","proto":1,"name":"PEER.test","roles":[],"test_hooks":false}'; }
  )";
  Nginx nginx(dir, cert, locations);
  const std::string base = "https://peer.test:" + std::to_string(nginx.port());
  const auto pinned = config_for("peer.test", nginx.port(), cert.pin);
  // The same configuration as pinned but without the pin, so the tls failure of the same health
  // URL comes from that difference alone.
  auto unpinned = config_for("peer.test", nginx.port(), cert.pin);
  unpinned.pins.reset();
  auto closed = net::NetConfig::make(false);

  struct Case {
    const char* name;
    std::string health;
    const net::NetConfig* cfg;
    // Null when the probe is expected to succeed.
    const char* code;
    std::string detail;  // a prefix of it
  } cases[] = {
      {"an ok record from the right daemon", base + "/healthz", &pinned, nullptr, ""},
      {"204", base + "/h204", &pinned, "http_status", "HTTP 204"},
      {"500", base + "/h500", &pinned, "http_status", "HTTP 500"},
      {"a redirect is not followed", base + "/moved", &pinned, "http_status", "HTTP 302"},
      {"a body past 65,536 bytes", base + "/big", &pinned, "body", "response larger than 65536 bytes"},
      {"not a record", base + "/text", &pinned, "body", "not a Healthz: "},
      {"a record with more after it", base + "/trailing", &pinned, "body", "not a Healthz: "},
      {"a name in other letters", base + "/upper", &pinned, "mismatch",
       "service vizariz name PEER.test, expected vizariz peer.test"},
      {"a certificate nobody vouches for", base + "/healthz", &unpinned, "tls", ""},
      {"an address the policy refuses", "https://10.1.2.3/healthz", &closed, "blocked", ""},
      {"a name that does not resolve", "https://unknown.test/healthz", &pinned, "resolve", ""},
      {"a health URL over http", "http://peer.test/healthz", &pinned, "config", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::ScopedCapture logs;
    const std::string got = ask(ready(base + "/", c.health, *c.cfg));
    auto v = json::parse_value(got);
    ASSERT_TRUE(v && v->is_object()) << got;
    const json::Value& probe = *v->find("ok");
    EXPECT_EQ(probe.find("origin")->as_string(), base);
    if (!c.code) {
      EXPECT_EQ(probe.find("kind")->as_string(), "ok") << got;
      EXPECT_EQ(probe.find("healthz")->find("ok")->as_bool(), false);
      auto rec = logs->with_message("instance healthz");
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_EQ(rec[0].field("ok"), "false");
      EXPECT_EQ(rec[0].field("community"), "true");
      continue;
    }
    EXPECT_EQ(probe.find("kind")->as_string(), "error") << got;
    EXPECT_EQ(probe.find("code")->as_string(), c.code) << got;
    // An empty prefix accepts any detail, which leaves the client's wording of tls, blocked,
    // resolve and config failures open.
    EXPECT_TRUE(probe.find("detail")->as_string().starts_with(c.detail)) << got;
    auto rec = logs->with_message("instance healthz failed");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].field("code"), c.code);
    // The failure message begins with these same words, so this relies on with_message comparing
    // the whole message.
    EXPECT_TRUE(logs->with_message("instance healthz").empty());
  }
  // With an error code passed in, a folder that cannot be removed neither throws nor fails the
  // test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace app::instance
