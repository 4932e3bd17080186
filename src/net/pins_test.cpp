#include "net/pins.hpp"

#include <gtest/gtest.h>

#include <map>

#include "net/config.hpp"

namespace net::brindle_case_net_pins_test {
namespace {

TEST(PinTable, KeysIgnoreAsciiCaseAndPinsStayExact) {
  auto t = PinTable::create();
  t.insert("Example.ORG", "AbC");
  EXPECT_EQ(t.get("example.org"), "AbC");
  EXPECT_EQ(t.get("EXAMPLE.org"), "AbC");
  auto shared = t;  // a copy is the same table
  shared.insert("example.org", "new");
  EXPECT_EQ(t.get("Example.org"), "new");
  EXPECT_TRUE(t.remove("EXAMPLE.ORG"));
  EXPECT_FALSE(t.remove("example.org"));
  EXPECT_EQ(t.get("example.org"), std::nullopt);
}

TEST(PinGuard, RestoresOrKeeps) {
  auto t = PinTable::create();
  { PinGuard g(t, "a.example", "B"); EXPECT_EQ(t.get("a.example"), "B"); }
  EXPECT_EQ(t.get("a.example"), std::nullopt);

  t.insert("a.example", "A");
  { PinGuard g(t, "A.example", "B"); }
  EXPECT_EQ(t.get("a.example"), "A");

  { PinGuard g(t, "a.example", "B"); std::move(g).keep(); }
  EXPECT_EQ(t.get("a.example"), "B");
}

TEST(PinGuard, LeavesAPinRecordedMeanwhile) {
  auto t = PinTable::create();
  t.insert("a.example", "A");
  {
    PinGuard g(t, "a.example", "B");
    t.insert("a.example", "C");  // a verified pin recorded during the attempt
  }
  EXPECT_EQ(t.get("a.example"), "C");
  {
    PinGuard g(t, "a.example", "B");
    t.remove("a.example");
  }
  EXPECT_EQ(t.get("a.example"), std::nullopt);
}

// Two attempts on one host: g1 installs B1 over A, g2 installs B2 over B1.
TEST(PinGuard, TwoGuardsInterleaved) {
  enum Step { drop1, drop2, keep1, keep2 };
  struct Case {
    std::vector<Step> order;
    std::optional<std::string> after_first, final;
  };
  const Case cases[] = {
      // Inner attempt fails first: the outer one gets its own pin back.
      {{drop2, drop1}, "B1", "A"},
      // Outer fails while the inner is still trying: the inner keeps B2, and
      // its own failure then restores A, not the failed outer's B1.
      {{drop1, drop2}, "B2", "A"},
      // Inner succeeds: B2 stays whatever the outer does.
      {{keep2, drop1}, "B2", "B2"},
      // Outer succeeds first: a later failure of the inner restores B1.
      {{keep1, drop2}, "B2", "B1"},
      {{drop1, keep2}, "B2", "B2"},
      {{drop2, keep1}, "B1", "B1"},
  };
  for (const auto& c : cases) {
    auto t = PinTable::create();
    t.insert("h.example", "A");
    std::optional<PinGuard> g1(std::in_place, t, "h.example", "B1");
    std::optional<PinGuard> g2(std::in_place, t, "H.example", "B2");
    EXPECT_EQ(t.get("h.example"), "B2");
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      switch (c.order[i]) {
        case drop1: g1.reset(); break;
        case drop2: g2.reset(); break;
        case keep1: std::move(*g1).keep(); g1.reset(); break;
        case keep2: std::move(*g2).keep(); g2.reset(); break;
      }
      EXPECT_EQ(t.get("h.example"), i == 0 ? c.after_first : c.final) << "case " << (&c - cases) << " step " << i;
    }
  }
}

// A holds the trial it installed; B and C joined it. Each ends with a
// success (keep) or without (drop), in the order given.
TEST(PinGuard, SharedTrial) {
  struct End {
    char who;  // 'A', 'B' or 'C'
    bool keep;
  };
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the host's pin before A
    int sharers;                        // B, or B and C
    std::vector<End> ends;
    std::vector<std::optional<std::string>> after;  // the host's pin after each end
  };
  const std::optional<std::string> none, old = "OLD", pin = "P";
  const Case cases[] = {
      {"installer fails first", none, 1, {{'A', false}, {'B', false}}, {pin, none}},
      {"sharer fails first", none, 1, {{'B', false}, {'A', false}}, {pin, none}},
      {"installer fails, sharer succeeds", none, 1, {{'A', false}, {'B', true}}, {pin, pin}},
      {"sharer succeeds, installer fails", none, 1, {{'B', true}, {'A', false}}, {pin, pin}},
      {"installer succeeds, sharer fails", none, 1, {{'A', true}, {'B', false}}, {pin, pin}},
      {"the previous pin comes back after the last", old, 1, {{'B', false}, {'A', false}}, {pin, old}},
      {"three holders, the last succeeds", none, 2, {{'A', false}, {'C', false}, {'B', true}}, {pin, pin, pin}},
      {"three holders, none succeeds", old, 2, {{'C', false}, {'A', false}, {'B', false}}, {pin, pin, old}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = PinTable::create();
    if (c.before) t.insert("h.example", *c.before);
    std::map<char, std::optional<PinGuard>> holders;
    holders['A'].emplace(t, "h.example", "P");
    for (int i = 0; i < c.sharers; ++i) {
      auto share = PinGuard::join(t, "H.example", "P");
      ASSERT_TRUE(share.has_value());
      holders[static_cast<char>('B' + i)].emplace(std::move(*share));
    }
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      auto& g = holders.at(c.ends[i].who);
      if (c.ends[i].keep) std::move(*g).keep();
      g.reset();
      EXPECT_EQ(t.get("h.example"), c.after[i]) << "after end " << i;
    }
  }
}

TEST(PinGuard, JoinOnlyATrialOfTheSamePin) {
  auto t = PinTable::create();
  EXPECT_EQ(PinGuard::join(t, "h.example", "P").error(), PinGuard::Miss::NotHeld);
  t.insert("h.example", "P");
  EXPECT_EQ(PinGuard::join(t, "h.example", "P").error(), PinGuard::Miss::Settled);
  {
    PinGuard trial(t, "h.example", "Q");
    EXPECT_EQ(PinGuard::join(t, "h.example", "P").error(), PinGuard::Miss::NotHeld);
    auto share = PinGuard::join(t, "h.example", "Q");
    ASSERT_TRUE(share.has_value());
  }
  EXPECT_EQ(t.get("h.example"), "P");
  // A trial settled by a success is no trial any more.
  {
    PinGuard trial(t, "h.example", "Q");
    std::move(trial).keep();
  }
  EXPECT_EQ(PinGuard::join(t, "h.example", "Q").error(), PinGuard::Miss::Settled);
}

TEST(PinGuard, MovedGuardRestoresOnce) {
  auto t = PinTable::create();
  t.insert("a.example", "A");
  {
    PinGuard g(t, "a.example", "B");
    PinGuard moved(std::move(g));
    EXPECT_FALSE(g.armed());
    EXPECT_TRUE(moved.armed());
  }
  EXPECT_EQ(t.get("a.example"), "A");
}

TEST(PinsEqual, LengthThenBytes) {
  std::string pin(43, 'A');
  EXPECT_TRUE(pins_equal(pin, pin));
  EXPECT_FALSE(pins_equal(pin, pin.substr(0, 42)));
  auto other = pin;
  other[42] = 'E';
  EXPECT_FALSE(pins_equal(pin, other));
  EXPECT_FALSE(pins_equal("", pin));
}

TEST(HostRule, Matching) {
  struct Case {
    HostRule rule;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {HostRule::suffix("example.org"), "chat.example.org", true},
      {HostRule::suffix("example.org"), "a.b.example.org", true},
      {HostRule::suffix("example.org"), "A.Example.ORG", true},
      {HostRule::suffix("example.org"), "example.org", false},
      {HostRule::suffix("example.org"), "xexample.org", false},
      {HostRule::suffix("example.org"), "org", false},
      {HostRule::suffix("example.org"), ".example.org", false},
      {HostRule::exact("example.org"), "EXAMPLE.org", true},
      {HostRule::exact("example.org"), "a.example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule.matches(c.host), c.match) << debug_text(c.rule) << " " << c.host;
  std::vector<HostRule> rules = {HostRule::exact("a.example"), HostRule::suffix("b.example")};
  EXPECT_TRUE(HostRule::any_matches(rules, "x.b.example"));
  EXPECT_FALSE(HostRule::any_matches(rules, "b.example"));
  EXPECT_EQ(debug_text(HostRule::suffix("example")), "Suffix(\"example\")");
}

TEST(NetConfig, Builders) {
  auto t = PinTable::create();
  auto c = NetConfig::make(true).with_pins(t).with_client_header("1.2.3");
  EXPECT_TRUE(c.allow_private);
  ASSERT_TRUE(c.pins);
  EXPECT_TRUE(c.pins->same_table(t));
  EXPECT_EQ(c.client_header, "1.2.3");
  auto bare = std::move(c).without_pins();
  EXPECT_FALSE(bare.pins);
  EXPECT_FALSE(NetConfig::make(false).allow_private);
}

}  // namespace
}  // namespace net
