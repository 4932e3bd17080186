/*
 * Pins down which home specs are accepted, what they parse to and the exact text of each refusal.
 * Two tables drive the parser, and the refused specs also go through base_url, which has to pass
 * the parser's message on unchanged. Smaller tests cover the length limit, the label check on its
 * own, the origin text and the spec built into the program. The expected texts repeat the limits
 * as plain numbers, so a changed limit or message must be changed here too.
 */
#include "proto/home_spec.hpp"
#include "proto/text.hpp"

#include <gtest/gtest.h>

namespace proto::home_spec {
namespace {

// 42 + 1 = 43 characters, the full pin length. The refusal cases drop the first character to get
// 42, or put a '+' after that, which restores the length but breaks the alphabet.
const std::string kPin = std::string(42, 'A') + "Q";
const std::string kPinText = "pin must be 43 base64url characters (the SPKI SHA-256 of the host certificate)";

TEST(HomeSpec, Accepted) {
  std::string wide;  // 40 two-byte characters: 80 bytes, within the limit
  for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";
  // In the expected values {} means no pin, and 443 is the port when port= is left out. The cases
  // show that the order of parts is free, that blank parts are skipped, that port 08443 reads as
  // 8443, and that trimming also takes an em space or no-break space at the ends. The pin ending
  // in B passes because only length and alphabet are checked.
  const std::pair<std::string, HomeSpec> cases[] = {
      {"host=example.org;label=Home", {"example.org", 443, {}, "Home"}},
      {"  host = example.org ;\t label =  Home  ; ", {"example.org", 443, {}, "Home"}},
      {"host=example.org;label=Home;", {"example.org", 443, {}, "Home"}},
      {";;host=example.org;;label=Home;;", {"example.org", 443, {}, "Home"}},
      {"\xE2\x80\x83host=example.org;label=Home\xC2\xA0", {"example.org", 443, {}, "Home"}},
      {"label=Our place;port=08443;pin=" + kPin + ";host=chat.example.org",
       {"chat.example.org", 8443, kPin, "Our place"}},
      {"host=example.org;port=65535;label=a=b", {"example.org", 65535, {}, "a=b"}},
      {"host=example.org;pin=" + std::string(42, '_') + "B;label=Home",
       {"example.org", 443, std::string(42, '_') + "B", "Home"}},
      {"host=example.org;label=" + std::string(40, 'x'), {"example.org", 443, {}, std::string(40, 'x')}},
      {"host=example.org;label=" + wide, {"example.org", 443, {}, wide}},
      // İ lower-cases to "i" and a combining dot, so this does not read as the host.
      {"host=ix.org;label=\xC4\xB0X.ORG", {"ix.org", 443, {}, "\xC4\xB0X.ORG"}},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse(text);
    // ASSERT stops here, before *r is read from a refused result.
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, want) << text;
  }
}

TEST(HomeSpec, Refused) {
  // Specs with several faults fix which check wins. The label of 512 x makes the spec 529 bytes,
  // and the length error comes before the label is looked at. A host of 254 letters breaks both
  // the host and the label limit, and the host limit is reported. In the last case the tab is
  // trimmed away, yet the pin is refused before the empty label.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty home instance spec"},
      {" \t\n", "empty home instance spec"},
      {"  ;  ", "missing host="},
      {"host=a.org;label=" + std::string(512, 'x'), "spec longer than 512 bytes"},
      {"host=example.org;label=Home;color=red", "unknown key \"color\" (host, port, pin, label)"},
      {"host=example.org;Host=x;label=Home", "unknown key \"Host\" (host, port, pin, label)"},
      {"host=example.org;=x", "unknown key \"\" (host, port, pin, label)"},
      {"host=example.org;co\"l\\or=red", "unknown key \"co\\\"l\\\\or\" (host, port, pin, label)"},
      {"host=a.org;host=b.org;label=X", "repeated key \"host\""},
      {"host=a.org;label=X;label=Y", "repeated key \"label\""},
      {"host=example.org;label", "expected key=value, got \"label\""},
      {"host=example.org; lab\tel ;label=x", "expected key=value, got \"lab\\tel\""},
      // The key list is read whole before any value is checked.
      {"host=Example.org;label=Home;x=1", "unknown key \"x\" (host, port, pin, label)"},
      {"label=Home", "missing host="},
      {"host=;label=Home", "empty host"},
      {"host=" + std::string(254, 'a') + ";label=Home", "host longer than 253 characters"},
      {"host=10.0.0.1;label=Home", "an IP literal is not an instance name"},
      {"host=[::1];label=Home", "an IP literal is not an instance name"},
      {"host=example.org:8443;label=Home", "put the port in port=, not in host="},
      {"host=example.org.;label=Home", "host has a trailing dot"},
      {"host=Example.org;label=Home", "host must be lowercase"},
      {"host=a..org;label=Home", "host has an empty label"},
      {"host=" + std::string(64, 'a') + ".org;label=Home", "host has a label longer than 63 characters"},
      {"host=exa_mple.org;label=Home", "host has the invalid character '_'"},
      {"host=exa'mple.org;label=Home", "host has the invalid character '\\''"},
      {"host=-a.org;label=Home", "a host label starts or ends with a hyphen"},
      {"host=ab--cd.org;label=Home", "a host label has the reserved form xx--"},
      {"host=example.123;label=Home", "the last host label is all numeric"},
      {"host=example.org;port=0;label=Home", "port must be 1..=65535"},
      {"host=example.org;port=65536;label=Home", "port must be 1..=65535"},
      {"host=example.org;port=+443;label=Home", "port must be 1..=65535"},
      {"host=example.org;port=;label=Home", "port must be 1..=65535"},
      {"host=example.org;port=080808;label=Home", "port must be 1..=65535"},
      {"host=example.org;port=44 3;label=Home", "port must be 1..=65535"},
      {"host=example.org;pin=;label=Home", kPinText},
      {"host=example.org;pin=" + kPin.substr(1) + ";label=Home", kPinText},
      {"host=example.org;pin=" + kPin.substr(1) + "+;label=Home", kPinText},
      {"host=example.org;pin=" + kPin + "A;label=Home", kPinText},
      {"host=example.org;label=", "empty label"},
      {"host=example.org;label=" + std::string(41, 'x'), "label longer than 40 characters"},
      {"host=example.org;label=My\tHome", "label has a control character"},
      {"host=example.org;label=My\xC2\x85Home", "label has a control character"},
      {"host=example.org;label=My EXAMPLE.ORG server", "label must not contain the host name (the address is never shown)"},
      {"host=example.org;label=example.org", "label must not contain the host name (the address is never shown)"},
      {"host=example.org", "missing label= (the name friends see)"},
      // Order of the checks.
      {"host=Example.org", "host must be lowercase"},
      {"host=example.org;port=0;pin=x;label=Home", "port must be 1..=65535"},
      {"host=example.org;pin=x", kPinText},
      {"host=example.org;label=\t;pin=x", kPinText},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
    auto v = base_url(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), want);
  }
}

TEST(HomeSpec, LengthCountsTrimmedBytes) {
  std::string spec = "host=example.org;label=Home;";
  // The spec has 28 bytes, so 484 semicolons fill it to exactly 512; the empty parts they make are
  // skipped.
  spec += std::string(512 - spec.size(), ';');
  // The six outer spaces raise the raw length to 518 but are trimmed before the limit applies.
  EXPECT_TRUE(parse("   " + spec + "   "));
  EXPECT_EQ(parse(spec + ";").error(), "spec longer than 512 bytes");
}

TEST(HomeSpec, LabelCheck) {
  EXPECT_TRUE(check_label("Home", "example.org"));
  // Part of the host name is allowed; only the whole host inside the label is refused.
  EXPECT_TRUE(check_label("example", "example.org"));
  // The Kelvin sign lower-cases to a plain k, so this match needs full Unicode case mapping; ASCII
  // lower-casing would miss it.
  EXPECT_EQ(check_label("\xE2\x84\xAA.ORG", "k.org").error(),  // Kelvin sign
            "label must not contain the host name (the address is never shown)");
  EXPECT_EQ(check_label("x\x7F", "a.org").error(), "label has a control character");
  EXPECT_TRUE(check_label("x\xC2\xA0y", "a.org"));  // a no-break space is no control
}

TEST(HomeSpec, BaseUrl) {
  auto v = base_url("host=example.org;port=8443;label=Home");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (HomeView{"Home", {"https://example.org:8443", "example.org", 8443, std::nullopt, std::nullopt}}));
  // The default port is left out of the origin but still stored in the host.
  v = base_url("host=example.org;pin=" + kPin + ";label=Home");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (HomeView{"Home", {"https://example.org", "example.org", 443, kPin, std::nullopt}}));
}

TEST(HomeSpec, BuiltinIsEmptyOrValid) {
  // The default build names no home instance; a configured one must parse.
  auto spec = builtin_spec();
  // Blank text is skipped because base_url refuses it as an empty spec.
  if (!text::trim(spec).empty()) {
    EXPECT_TRUE(base_url(spec)) << spec;
  }
}

}  // namespace
}  // namespace proto::home_spec
