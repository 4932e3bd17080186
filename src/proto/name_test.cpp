/*
 * Checks parse_instance_name against a table of texts, each with the one error it must give or
 * none. Many rows break two rules at once, so they fix which check wins as well as what is
 * refused. Separate tests cover lengths in bytes, the wording of the errors and a text with an
 * embedded NUL.
 */
#include "proto/name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace proto::name {
namespace {

using K = NameErrorKind;

struct Case {
  std::string text;
  std::optional<NameError> error;  // none: accepted
};

std::string label(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(InstanceName, Table) {
  // 63 + 63 + 63 + 61 letters and three dots make exactly 253 bytes. One more letter gives a last
  // label of 62, still allowed, so only the total length can refuse it.
  const std::string longest = label(63) + "." + label(63) + "." + label(63) + "." + label(61);
  // "[::1]:443" is not a literal, since it does not end in a bracket, so its colon decides.
  // "fe80::1%eth0" with its zone is no address either and ends the same way. "ab--" breaks both
  // hyphen rules, and the edge rule is reported. "0x1" passes because its x keeps the last label
  // from being all digits.
  const Case cases[] = {
      {"", NameError{K::Empty}},
      {label(254), NameError{K::TooLong}},
      {longest, std::nullopt},
      {longest + "a", NameError{K::TooLong}},
      {"1.2.3.4", NameError{K::IpLiteral}},
      {"::1", NameError{K::IpLiteral}},
      {"[::1]", NameError{K::IpLiteral}},
      {"[1.2.3.4]", NameError{K::IpLiteral}},
      {"::ffff:10.0.0.1", NameError{K::IpLiteral}},
      {"[::1]:443", NameError{K::HasPort}},
      {"[]", NameError{K::InvalidChar, U'['}},
      {"[", NameError{K::InvalidChar, U'['}},
      {"1.2.3", NameError{K::NumericLastLabel}},
      {"01.2.3.4", NameError{K::NumericLastLabel}},  // leading zero: not an address
      {"256.1.1.1", NameError{K::NumericLastLabel}},
      {"example.org:443", NameError{K::HasPort}},
      {"fe80::1%eth0", NameError{K::HasPort}},
      {"example.org.", NameError{K::TrailingDot}},
      {"Example.org", NameError{K::Uppercase}},
      {"a..b", NameError{K::EmptyLabel}},
      {".example.org", NameError{K::EmptyLabel}},
      {label(64) + ".org", NameError{K::LabelTooLong}},
      {label(63) + ".org", std::nullopt},
      {"exa_mple.org", NameError{K::InvalidChar, U'_'}},
      {"caf\xC3\xA9.org", NameError{K::InvalidChar, U'\u00E9'}},
      {"a b.org", NameError{K::InvalidChar, U' '}},
      {"a\xFF.org", NameError{K::InvalidChar, U'\uFFFD'}},
      {"-a.org", NameError{K::HyphenAtEdge}},
      {"a-.org", NameError{K::HyphenAtEdge}},
      {"ab--cd.org", NameError{K::ReservedHyphens}},
      {"xn--bcher-kva.example", std::nullopt},
      {"a--b.org", std::nullopt},
      {"ab--", NameError{K::HyphenAtEdge}},
      {"example.123", NameError{K::NumericLastLabel}},
      {"123.example", std::nullopt},
      {"localhost", std::nullopt},
      {"a", std::nullopt},
      {"0x1", std::nullopt},
      // Labels in order, and whole-text checks before any label.
      {"A.b", NameError{K::Uppercase}},
      {"a_.b..c", NameError{K::InvalidChar, U'_'}},
      {"-a..b", NameError{K::HyphenAtEdge}},
      {"a.-b_", NameError{K::InvalidChar, U'_'}},
  };
  for (const auto& c : cases) {
    auto r = parse_instance_name(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      // Compares the character as well as the kind, so InvalidChar must name the first bad
      // character; a stray byte such as FF is reported as U+FFFD.
      EXPECT_EQ(r.error(), *c.error) << c.text << " gave " << to_string(r.error());
    } else {
      ASSERT_TRUE(r) << c.text << " gave " << to_string(r.error());
      // Acceptance must return the text unchanged.
      EXPECT_EQ(r->str(), c.text);
    }
  }
}

TEST(InstanceName, LengthsCountBytes) {
  // 33 two-byte letters: 66 bytes, so the label length decides first.
  std::string wide;
  for (int i = 0; i < 33; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(parse_instance_name(wide + ".org").error(), NameError{K::LabelTooLong});
  std::string narrow;
  // 31 letters take 62 bytes, within the 63 allowed, so the check gets as far as the characters
  // and names the first one.
  for (int i = 0; i < 31; ++i) narrow += "\xC3\xA9";
  EXPECT_EQ(parse_instance_name(narrow + ".org").error(), (NameError{K::InvalidChar, U'\u00E9'}));
}

TEST(InstanceName, DisplayTexts) {
  // The character is quoted in escaped form where it would be unclear: quote, backslash and tab
  // get a backslash, the invisible U+200B its code, while a printable accented letter appears as
  // itself.
  const std::pair<NameError, std::string> cases[] = {
      {{K::Empty}, "empty name"},
      {{K::TooLong}, "name longer than 253 characters"},
      {{K::IpLiteral}, "IP literals are not instance names"},
      {{K::HasPort}, "a port is not part of an instance name"},
      {{K::TrailingDot}, "trailing dot"},
      {{K::Uppercase}, "uppercase letters are not allowed (names are lowercase)"},
      {{K::EmptyLabel}, "empty label"},
      {{K::LabelTooLong}, "label longer than 63 characters"},
      {{K::InvalidChar, U'_'}, "invalid character '_' (allowed: a-z, 0-9, '-', '.')"},
      {{K::InvalidChar, U'\''}, "invalid character '\\'' (allowed: a-z, 0-9, '-', '.')"},
      {{K::InvalidChar, U'\\'}, "invalid character '\\\\' (allowed: a-z, 0-9, '-', '.')"},
      {{K::InvalidChar, U'\t'}, "invalid character '\\t' (allowed: a-z, 0-9, '-', '.')"},
      {{K::InvalidChar, U'\u00E9'}, "invalid character '\xC3\xA9' (allowed: a-z, 0-9, '-', '.')"},
      {{K::InvalidChar, U'\u200B'}, "invalid character '\\u{200b}' (allowed: a-z, 0-9, '-', '.')"},
      {{K::HyphenAtEdge}, "a label starts or ends with a hyphen"},
      {{K::ReservedHyphens}, "reserved label form: only xn-- A-labels may have '--' at positions 3-4"},
      {{K::NumericLastLabel}, "the last label is all numeric"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(to_string(e), text);
}

TEST(InstanceName, EmbeddedNulIsNoAddress) {
  using namespace std::string_literals;
  EXPECT_EQ(parse_instance_name("1.2.3.4\0x"s).error(), (NameError{K::InvalidChar, U'\0'}));
}

}  // namespace
}  // namespace proto::name
