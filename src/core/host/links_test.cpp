/*
 * Checks the link rules through tables of cases, each run under a SCOPED_TRACE that names the
 * failing row. The parse tests feed link text in and compare pins, codes and flags. The pin tests
 * use a real PinTable and look at it before and after a guard is dropped or kept, since the
 * guard's effect shows only there. The constants and the home() and err() helpers are shared by
 * the tests.
 */
#include "core/host/links.hpp"
#include "core/testing/print.hpp"

#include <gtest/gtest.h>

namespace core::brindle_case_core_host_links_test {

namespace {

// The two pins have the same length, 43 characters, and the same last one, so they differ in
// content and not in form.
const std::string kHomePin = std::string(42, 'A') + "Q";
const std::string kOtherPin = std::string(42, 'B') + "Q";
const std::string kCode = "ABCDEFGHJK";
const std::string kLong = "0123456789ABCDEFGHJKMNPQRS";

std::optional<host::HomeSpec> home() { return host::HomeSpec{"home.example", 443, kHomePin, "Home"}; }

CoreError err(CoreErrorCode code, std::string detail) { return CoreError::make(code, std::move(detail)); }

TEST(LinkParse, HomeInstanceLinksAndTheHomePin) {
  struct Case {
    std::string text;
    // Not looked at in a row that has an error, because the loop moves on before it compares pins.
    std::optional<std::string> pin;  // of the parsed link's host, on success
    std::optional<CoreError> error;
  };
  const Case cases[] = {
      {"https://home.example/signup#code=" + kLong, kHomePin, {}},  // takes the home pin
      {"https://home.example/signup#code=" + kLong + "&pin=" + kHomePin, kHomePin, {}},
      {"https://home.example/signup#code=" + kLong + "&pin=" + kOtherPin,
       {},
       err(CoreErrorCode::PinMismatch, "a link for the home instance with a pin that is not the home pin")},
      {"https://home.example:8443/i/" + kCode, std::nullopt, {}},  // another origin: untouched
      {"https://other.example/i/" + kCode + "#pin=" + kOtherPin, kOtherPin, {}},
      {"", {}, err(CoreErrorCode::LinkInvalid, "not a vellum link")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = host::link_parse(c.text, home());
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      // The expected error is built with its detail text, so a change of wording in links.cpp has
      // to be made here too.
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(r->host.pin, c.pin);
  }
  // Without a home instance nothing is filled in.
  auto plain = host::link_parse("https://home.example/signup#code=" + kLong, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->host.pin, std::nullopt);
}

TEST(LinkParse, ForInvites) {
  struct Case {
    std::string text;
    std::string code;
    // In the order of the row's three flags: {true, false, false} is a short link whose code came
    // from no sign-up link and which carries no pin.
    bool short_form, from_signup, pinned;
  };
  const Case cases[] = {
      {"https://other.example/i/" + kCode, kCode, false, false, false},
      {"other.example/" + kCode, kCode, true, false, false},
      {"https://other.example/signup#code=" + kLong + "&invite=" + kCode, kCode, false, true, false},
      {"https://other.example/i/" + kCode + "#pin=" + kOtherPin, kCode, false, false, true},
      // The home pin is the invite operations' to fill in: it depends on the pin table.
      {"https://home.example/i/" + kCode, kCode, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = host::parse_for_invite(c.text);
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->short_form, c.short_form);
    EXPECT_EQ(r->from_signup, c.from_signup);
    EXPECT_EQ(r->pinned, c.pinned);
  }
  // Kept out of the table because its rows all expect success. The long code alone is not enough:
  // without an invite there is no code to give back.
  auto signup = host::parse_for_invite("https://other.example/signup#code=" + kLong);
  ASSERT_FALSE(signup.has_value());
  EXPECT_EQ(signup.error(), err(CoreErrorCode::NeedsSignup, "a sign-up link without an invite joins no server"));
}

TEST(CheckLinkPin, TheFirstContactDecision) {
  // Builds the host by hand, without the parser. The origin has no port in it, and it must equal
  // the origin made from home() for the home rows to reach the home exception.
  const auto link_to = [](std::string host, std::optional<std::string> pin) {
    return host::HostRef{"https://" + host, host, 443, std::move(pin), std::nullopt};
  };
  struct Case {
    const char* name;
    host::HostRef link;
    std::optional<std::string> known;  // in the table before
    // Matters only when the table has no pin for the host: "same pin known" is accepted with true,
    // and "other pin known" is refused with false.
    bool in_use;
    // None is a success without a guard, Guard a success with one, and Refused an error whose text
    // is in detail.
    enum { None, Guard, Refused } want;
    std::string detail = {};
  };
  const Case cases[] = {
      {"no pin", link_to("a.example", std::nullopt), std::nullopt, true, Case::None},
      {"same pin known", link_to("a.example", kOtherPin), kOtherPin, true, Case::None},
      {"other pin known", link_to("a.example", kOtherPin), kHomePin, false, Case::Refused,
       "the link's pin differs from the known one"},
      {"never contacted", link_to("a.example", kOtherPin), std::nullopt, false, Case::Guard},
      {"used through WebPKI", link_to("a.example", kOtherPin), std::nullopt, true, Case::Refused,
       "this host is already used without a pin (WebPKI): the link's pin is refused"},
      {"home through WebPKI with the home pin", link_to("home.example", kHomePin), std::nullopt, true, Case::None},
      {"home through WebPKI with another pin", link_to("home.example", kOtherPin), std::nullopt, true, Case::Refused,
       "this host is already used without a pin (WebPKI): the link's pin is refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each row, so that a pin installed by one row cannot decide the next, as
    // several rows use the same host name.
    auto pins = net::PinTable::create();
    // Inserted directly and not through a guard, so the pin is not on trial and an equal link pin
    // needs no share.
    if (c.known) pins.insert(c.link.host, *c.known);
    auto r = host::check_link_pin(c.link, pins, c.in_use, home());
    switch (c.want) {
      case Case::None:
        ASSERT_TRUE(r.has_value()) << to_string(r.error());
        EXPECT_FALSE(r->has_value());
        // A success without a guard must not write to the table either. For "home through WebPKI
        // with the home pin" that means the host still has no pin afterwards.
        EXPECT_EQ(pins.get(c.link.host), c.known);
        break;
      case Case::Guard:
        ASSERT_TRUE(r.has_value()) << to_string(r.error());
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(pins.get(c.link.host), c.link.pin) << "installed for the first contact";
        // Destroys the guard without keep(), which is what takes the pin out again.
        r->reset();  // the attempt failed
        EXPECT_EQ(pins.get(c.link.host), std::nullopt) << "a failed attempt leaves the table as it was";
        break;
      case Case::Refused:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), err(CoreErrorCode::PinMismatch, c.detail));
        EXPECT_EQ(pins.get(c.link.host), c.known);
        break;
    }
  }
  // A kept guard leaves the pin.
  auto pins = net::PinTable::create();
  auto r = host::check_link_pin(link_to("a.example", kOtherPin), pins, false, std::nullopt);
  // Both levels are checked before **r is used: the expected must hold a value and the optional
  // inside it a guard.
  ASSERT_TRUE(r.has_value() && r->has_value());
  // keep() comes before the reset, so the guard's destruction on the next line must now leave the
  // table alone.
  std::move(**r).keep();
  r->reset();
  EXPECT_EQ(pins.get("a.example"), kOtherPin);
}

TEST(ShortLinkError, AsksForTheFullLinkOnlyForTheShortFormsCertificateFailures) {
  // Sets just the two flags that short_link_error reads; the host and the code stay empty.
  const auto invite = [](bool short_form, bool pinned) {
    host::InviteTarget l;
    l.short_form = short_form;
    l.pinned = pinned;
    return l;
  };
  const auto full = err(CoreErrorCode::NeedsFullLink, "the short form needs a WebPKI host");
  struct Case {
    host::InviteTarget link;
    CoreError in;
    CoreError out;
  };
  const auto untrusted = err(CoreErrorCode::TlsUntrusted, "x");
  const auto mismatch = err(CoreErrorCode::PinMismatch, "x");
  const auto network = err(CoreErrorCode::Network, "x");
  // Each of the last three rows changes one thing that stops the rewrite: a pinned link, an error
  // that is not about the certificate, and a link that is not short.
  const Case cases[] = {
      {invite(true, false), untrusted, full},
      {invite(true, false), mismatch, full},
      {invite(true, true), mismatch, mismatch},
      {invite(true, false), network, network},
      {invite(false, false), untrusted, untrusted},
  };
  for (const auto& c : cases) EXPECT_EQ(host::short_link_error(c.link, c.in), c.out);
}

}  // namespace
// A second attempt on a pin another attempt has on trial shares that trial:
// the first one failing does not pull the pin from under the second.
TEST(CheckLinkPin, APinOnTrialIsShared) {
  const host::HostRef link{"https://a.example", "a.example", 443, kOtherPin, std::nullopt};
  // Both outcomes start the same way, and differ only in whether the second guard is kept before
  // it is destroyed.
  for (const bool second_succeeds : {false, true}) {
    SCOPED_TRACE(second_succeeds ? "the second succeeds" : "both fail");
    auto pins = net::PinTable::create();
    auto first = host::check_link_pin(link, pins, false, std::nullopt);
    ASSERT_TRUE(first.has_value() && first->has_value());
    // The first guard is still alive here, so this call finds the pin in the table and goes
    // through the join, not the install.
    auto second = host::check_link_pin(link, pins, false, std::nullopt);
    ASSERT_TRUE(second.has_value() && second->has_value()) << "a share of the trial";
    first->reset();
    EXPECT_EQ(pins.get("a.example"), kOtherPin) << "still on trial by the second";
    if (second_succeeds) std::move(**second).keep();
    second->reset();
    // The last guard decides: the pin stays if it was kept and is gone if both attempts were
    // dropped.
    EXPECT_EQ(pins.get("a.example"), second_succeeds ? std::optional(kOtherPin) : std::nullopt);
  }
}

}  // namespace core
