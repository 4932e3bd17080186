/*
 * Runs the link parser and its smaller text helpers over tables of inputs paired with their exact
 * outcome. An accepted text is compared as a whole ParsedLink and a refused one as a whole
 * LinkError, so origin, port, pin and LAN hint are checked along with the code. Texts with two
 * faults fix the order of the parser's checks: port before name, fragment before path, pin before
 * LAN hint. Later tests call the fragment, code, origin and pin helpers directly.
 */
#include "proto/links.hpp"

#include <gtest/gtest.h>

#include "proto/name.hpp"

namespace proto::links {
namespace {

using K = LinkErrorKind;
using F = FragmentFault;

// The 43 characters carry 258 bits, two more than 32 bytes need, and a canonical pin has those
// last two bits zero. 'Q' is 16, binary 010000, so it qualifies.
const std::string kPin = std::string(42, 'A') + "Q";   // canonical
// 'B' is 1, binary 000001, so a spare bit is set. parse_link still takes this pin, while
// is_origin_or_pin_marker refuses it.
const std::string kPinB = std::string(42, 'A') + "B";  // 43 characters, not canonical

// Takes the origin as its own argument instead of deriving it with origin_for, so an error there
// cannot cancel out on both sides of a comparison.
HostRef host(std::string origin, std::string name, std::uint16_t port, std::optional<std::string> pin = {},
             std::optional<std::string> lan = {}) {
  return HostRef{std::move(origin), std::move(name), port, std::move(pin), std::move(lan)};
}

TEST(Links, Parsed) {
  // 26 characters, the long code length, already upper-case and inside the alphabet, so it must
  // come back unchanged.
  const std::string longcode = "0123456789ABCDEFGHJKMNPQRS";
  // Codes are expected in normalized form: "iloiloiloi" gives 1101101101, since i and l read as 1
  // and o as 0. An explicit 443, even written 0443, leaves no port in the origin, while 8443
  // stays. The LAN hint is rewritten too, from [FE80:0::1]:08443 to [fe80::1]:8443, but the pin is
  // kept as written. Unknown keys such as x and y are accepted and leave no trace in the result.
  const std::pair<std::string, ParsedLink> cases[] = {
      {"https://example.org/i/ABCDEFGHJK", {host("https://example.org", "example.org", 443), Invite{"ABCDEFGHJK"}}},
      {"  https://example.org/i/abcd-efgh-jk \n",
       {host("https://example.org", "example.org", 443), Invite{"ABCDEFGHJK"}}},
      {"BRINDLE://example.org/i/ABCDEFGHJK", {host("https://example.org", "example.org", 443), Invite{"ABCDEFGHJK"}}},
      {"brindle://example.org/signup%23code=ABCDEFGHJK",
       {host("https://example.org", "example.org", 443), Signup{"ABCDEFGHJK", {}}}},
      {"https://example.org/signup#code=abcd-efgh-jk",
       {host("https://example.org", "example.org", 443), Signup{"ABCDEFGHJK", {}}}},
      {"https://example.org/signup#code=" + longcode + "&invite=iloiloiloi",
       {host("https://example.org", "example.org", 443), Signup{longcode, "1101101101"}}},
      {"https://example.org/i/ABCDEFGHJK#pin=" + kPinB + "&lan=192.168.1.20:8443",
       {host("https://example.org", "example.org", 443, kPinB, "192.168.1.20:8443"), Invite{"ABCDEFGHJK"}}},
      {"https://example.org/i/ABCDEFGHJK#lan=[FE80:0::1]:08443",
       {host("https://example.org", "example.org", 443, {}, "[fe80::1]:8443"), Invite{"ABCDEFGHJK"}}},
      {"https://example.org/i/ABCDEFGHJK#x=1&y=2", {host("https://example.org", "example.org", 443), Invite{"ABCDEFGHJK"}}},
      {"https://example.org:8443/i/ABCDEFGHJK",
       {host("https://example.org:8443", "example.org", 8443), Invite{"ABCDEFGHJK"}}},
      {"https://example.org:443/i/ABCDEFGHJK", {host("https://example.org", "example.org", 443), Invite{"ABCDEFGHJK"}}},
      {"https://example.org:0443/i/ABCDEFGHJK", {host("https://example.org", "example.org", 443), Invite{"ABCDEFGHJK"}}},
      {"example.org/abcdefghjk", {host("https://example.org", "example.org", 443), Short{"ABCDEFGHJK"}}},
      {"example.org:8443/abcdefghjk", {host("https://example.org:8443", "example.org", 8443), Short{"ABCDEFGHJK"}}},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_link(text);
    // Must be fatal, because dereferencing an expected that holds an error is undefined. It also
    // ends the test, so rows after the first refusal do not run.
    ASSERT_TRUE(r) << text << ": " << to_string(r.error());
    EXPECT_EQ(*r, want) << text;
  }
}

TEST(Links, Refused) {
  // Built from the name module's own text, so these rows follow its wording; the literal wording
  // is fixed in DisplayTexts.
  const std::string upper = name::to_string(name::NameError{name::NameErrorKind::Uppercase});
  struct Case {
    std::string text;
    // Compared in full, including the defaults: a row that gives only a kind also requires an
    // empty host_error and the fragment reason KeyValueExpected. An error that sets one of these
    // fields for an unrelated kind fails here.
    LinkError error;
  } cases[] = {
      {"", {K::NotOurLink}},
      {"   \t ", {K::NotOurLink}},
      {"example.org", {K::NotOurLink}},
      {"example.org/a/b", {K::NotOurLink}},
      {"example.org/ABCDEFGHJK#pin=" + kPin, {K::NotOurLink}},
      {"example.org/ABC", {K::BadInviteCode}},
      {"example.org/ABCDEFGHJU", {K::BadInviteCode}},
      {"Example.org/ABCDEFGHJK", {K::BadHost, upper}},
      {"example.org:0/ABCDEFGHJK", {K::BadPort}},
      {"http://example.org/i/ABCDEFGHJK", {K::NotHttps}},
      {"HTTPS://example.org/i/ABCDEFGHJK", {K::NotHttps}},
      {"ftp://example.org/i/ABCDEFGHJK", {K::NotHttps}},
      {"brindle:example.org/i/ABCDEFGHJK", {K::NotOurLink}},
      {"brindle://http://example.org/i/ABCDEFGHJK", {K::BadPort}},
      // Only the first "%23" becomes '#', and none when a '#' is there.
      {"brindle://example.org/signup%23code=ABCDEFGHJK%23", {K::BadRegistrationCode}},
      {"brindle://example.org/signup%23x=1#code=ABCDEFGHJK", {K::UnknownPath}},
      {"brindle://example.org/i/ABCDEFGHJK%23code=x", {K::BadFragment, {}, F::InviteOnlyPinLan}},
      {"https://example.org", {K::UnknownPath}},
      {"https://example.org/", {K::UnknownPath}},
      {"https://example.org#pin=" + kPin, {K::UnknownPath}},
      {"https://example.org/signup?x=1", {K::UnknownPath}},
      {"https://example.org/Signup#code=ABCDEFGHJK", {K::UnknownPath}},
      {"https://example.org/signup/#code=ABCDEFGHJK", {K::UnknownPath}},
      {"https://example.org/invite/ABCDEFGHJK", {K::UnknownPath}},
      {"https://example.org/i/ABCDEFGHJK?x#", {K::UnknownPath}},
      {"https://Example.org/i/ABCDEFGHJK", {K::BadHost, upper}},
      {"https://:443/i/ABCDEFGHJK", {K::BadHost, "empty name"}},
      {"https://[::1]/i/ABCDEFGHJK", {K::BadPort}},  // the last colon starts the port
      {"https://[::1]:8443/i/ABCDEFGHJK", {K::BadHost, "IP literals are not instance names"}},
      {"https://example.org:0/i/ABCDEFGHJK", {K::BadPort}},
      {"https://example.org:65536/i/ABCDEFGHJK", {K::BadPort}},
      {"https://example.org:/i/ABCDEFGHJK", {K::BadPort}},
      {"https://example.org:+443/i/ABCDEFGHJK", {K::BadPort}},
      {"https://example.org:000443/i/ABCDEFGHJK", {K::BadPort}},
      {"https://Example.org:0/i/ABCDEFGHJK", {K::BadPort}},  // the port first
      {"https://example.org/signup#code=ABCDEFGHJ", {K::BadRegistrationCode}},
      {"https://example.org/signup", {K::BadRegistrationCode}},
      {"https://example.org/signup#code=0123456789ABCDEFGHJKMNPQR", {K::BadRegistrationCode}},
      {"https://example.org/signup#code=ABCDEFGHJK&invite=ABC", {K::BadInviteCode}},
      {"https://example.org/i/ABCDEFGHJK#code=X", {K::BadFragment, {}, F::InviteOnlyPinLan}},
      {"https://example.org/i/ABCDEFGHJK#invite=ABCDEFGHJK", {K::BadFragment, {}, F::InviteOnlyPinLan}},
      {"https://example.org/i/", {K::BadInviteCode}},
      {"https://example.org/i/ABCDEFGHJK/x", {K::BadInviteCode}},
      {"https://example.org/i/ABCDEFGHJK#pin=a&pin=a", {K::BadFragment, {}, F::RepeatedKey}},
      {"https://example.org/i/ABCDEFGHJK#x=1&x=2", {K::BadFragment, {}, F::RepeatedKey}},
      {"https://example.org/i/ABCDEFGHJK#pin", {K::BadFragment, {}, F::KeyValueExpected}},
      {"https://example.org/i/ABCDEFGHJK#Pin=" + kPin, {K::BadFragment, {}, F::BadKey}},
      {"https://example.org/i/ABCDEFGHJK#=x", {K::BadFragment, {}, F::BadKey}},
      {"https://example.org/i/ABCDEFGHJK#" + std::string(33, 'k') + "=x", {K::BadFragment, {}, F::BadKey}},
      {"https://example.org/i/ABCDEFGHJK#pin=" + kPin + "&", {K::BadFragment, {}, F::KeyValueExpected}},
      {"https://example.org/i/ABCDEFGHJK#&", {K::BadFragment, {}, F::KeyValueExpected}},
      {"https://example.org/i/ABCDEFGHJK#pin=", {K::BadPin}},
      {"https://example.org/i/ABCDEFGHJK#pin=" + kPin.substr(1), {K::BadPin}},
      {"https://example.org/i/ABCDEFGHJK#pin=" + kPin.substr(1) + "+", {K::BadPin}},
      {"https://example.org/i/ABCDEFGHJK#pin=" + kPin + "%3D", {K::BadPin}},  // no percent-decoding
      {"https://example.org/i/ABCDEFGHJK#lan=192.168.1.20", {K::BadLanHint}},
      {"https://example.org/i/ABCDEFGHJK#lan=192.168.1.20:0", {K::BadLanHint}},
      {"https://example.org/i/ABCDEFGHJK#lan=fe80::1:8443", {K::BadLanHint}},
      {"https://example.org/i/ABCDEFGHJK#lan=[fe80::1%25eth0]:8443", {K::BadLanHint}},
      {"https://example.org/i/ABCDEFGHJK#lan=host.lan:8443", {K::BadLanHint}},
      // The pin is checked before the LAN hint, both before the path.
      {"https://example.org/i/ABCDEFGHJK#lan=x&pin=y", {K::BadPin}},
      {"https://example.org/zz#lan=x", {K::BadLanHint}},
      {"https://example.org/i/ABCDEFGHJU#lan=1.2.3.4:5&code=x", {K::BadFragment, {}, F::InviteOnlyPinLan}},
  };
  for (const auto& c : cases) {
    auto r = parse_link(c.text);
    // Must be fatal, because calling error() on an expected that holds a value is undefined.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text << " gave " << to_string(r.error());
  }
}

TEST(Links, Length) {
  // 512 characters pass the length check; the 513th does not, counted after
  // trimming and in characters rather than bytes.
  std::string prefix = "https://example.org/i/ABCDEFGHJK#x=";
  // The prefix has 35 characters, so 477 more reach exactly 512. They form the value of the
  // unknown key x, which is ignored, so length alone decides the outcome.
  std::string ok = prefix + std::string(kMaxLinkChars - prefix.size(), 'a');
  // With the four spaces the text has 516 characters and would fail if it were measured before
  // trimming.
  EXPECT_TRUE(parse_link("  " + ok + "  "));
  EXPECT_EQ(parse_link(ok + "a").error(), LinkError{K::TooLong});
  // Each appended letter takes two bytes. The loop adds 477 of them, which makes 512 characters in
  // 989 bytes, so a limit counted in bytes would refuse this link.
  std::string wide = prefix;
  while (wide.size() < prefix.size() + 2 * (kMaxLinkChars - prefix.size())) wide += "\xC3\xA9";
  EXPECT_TRUE(parse_link(wide));
  EXPECT_EQ(parse_link(wide + "\xC3\xA9").error(), LinkError{K::TooLong});
  // Trimming leaves nothing, so the empty text is reported as NotOurLink although the input is
  // longer than the limit.
  EXPECT_EQ(parse_link(std::string(600, ' ')).error(), LinkError{K::NotOurLink});
}

TEST(Links, FragmentKeepsValuesVerbatim) {
  // Each piece splits at its first '=', so pin keeps "a=b". No percent-decoding takes place, and
  // "lan=" gives a present but empty value, which differs from an absent key.
  auto f = parse_fragment("pin=a=b&lan=&code=%41&invite=x&other=1");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (LinkFragment{"a=b", "", "%41", "x"}));
  // An empty fragment is valid and sets no key, unlike "&", which holds empty pieces and is
  // refused with KeyValueExpected.
  EXPECT_EQ(*parse_fragment(""), LinkFragment{});
  // Unknown keys are dropped from the result but still count as repeats, so the parser has to
  // remember each key it has met.
  EXPECT_EQ(parse_fragment("a=1&b=2&a=3").error(), (LinkError{K::BadFragment, {}, F::RepeatedKey}));
  // Only exact repeats count: a prefix or an extension of a key is another key.
  EXPECT_TRUE(parse_fragment("a=1&ab=2&b=3&ba=4"));
  // The repeat is not adjacent and a shorter key with the same first letter stands between, so
  // comparing with the previous key alone would miss it.
  EXPECT_EQ(parse_fragment("ab=1&a=2&ab=3").error(), (LinkError{K::BadFragment, {}, F::RepeatedKey}));
}

TEST(Links, DisplayTexts) {
  const std::pair<LinkError, std::string> cases[] = {
      {{K::NotOurLink}, "not a vellum link"},
      {{K::NotHttps}, "only https links are accepted"},
      {{K::BadHost, "trailing dot"}, "bad host: trailing dot"},
      {{K::BadPort}, "bad port"},
      {{K::UnknownPath}, "unknown link path"},
      {{K::BadFragment, {}, F::KeyValueExpected}, "bad fragment: key=value expected"},
      {{K::BadFragment, {}, F::BadKey}, "bad fragment: bad key"},
      {{K::BadFragment, {}, F::RepeatedKey}, "bad fragment: repeated key"},
      {{K::BadFragment, {}, F::InviteOnlyPinLan}, "bad fragment: an invite link carries only pin and lan"},
      {{K::BadRegistrationCode}, "bad registration code"},
      {{K::BadInviteCode}, "bad invite code"},
      {{K::BadPin}, "bad pin"},
      {{K::BadLanHint}, "bad LAN hint"},
      {{K::TooLong}, "link too long"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(to_string(e), text);
  // Goes through the whole chain: the name check's reason travels in host_error and is appended
  // after "bad host: ".
  EXPECT_EQ(to_string(parse_link("https://Example.org/i/ABCDEFGHJK").error()),
            "bad host: uppercase letters are not allowed (names are lowercase)");
}

TEST(Links, Codes) {
  // Normalizing sets no length: an empty code gives an empty string, not nullopt, and "--a-" gives
  // just "A". Length is the business of the two check functions. U has no reading as another
  // character, and spaces, underscores and non-ASCII bytes are refused instead of dropped like
  // '-'.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},
      {"abcd-efgh-jk", "ABCDEFGHJK"},
      {"--a-", "A"},
      {"iIlLoO", "111100"},
      {"u", std::nullopt},
      {"ABC DEF", std::nullopt},
      {"ABC_DEF", std::nullopt},
      {"AB\xC3\x89", std::nullopt},
      {"0123456789abcdefghjkmnpqrstvwxyz", "0123456789ABCDEFGHJKMNPQRSTVWXYZ"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_code(in), out) << in;
  EXPECT_EQ(*check_registration_code("abcdefghjk"), "ABCDEFGHJK");
  EXPECT_EQ(*check_registration_code(std::string(26, 'z')), std::string(26, 'Z'));
  // Registration codes have 10 or 26 characters and nothing between, so 25 fails even though the
  // letters are fine.
  EXPECT_EQ(check_registration_code(std::string(25, 'z')).error().kind, K::BadRegistrationCode);
  EXPECT_EQ(check_registration_code("").error().kind, K::BadRegistrationCode);
  // The same 26 characters pass as a registration code above; an invite code has only the short
  // length.
  EXPECT_EQ(check_invite_code(std::string(26, 'z')).error().kind, K::BadInviteCode);
  // The length is counted after the hyphens go: 12 typed characters become 10, four zeros and six
  // ones.
  EXPECT_EQ(*check_invite_code("OOOO-IIII-LL"), "0000111111");
}

TEST(Links, Origins) {
  EXPECT_EQ(origin_for("example.org", 443), "https://example.org");
  EXPECT_EQ(origin_for("example.org", 8443), "https://example.org:8443");
  // Returns a complete origin, not just the lower-cased host, and leaves out port 443 as
  // origin_for does.
  EXPECT_EQ(ascii_lowercase_owned("Chat.EXAMPLE.org", 443), "https://chat.example.org");
  // Only ASCII letters change: the two bytes of the accented capital stay as they are while X
  // becomes x. Port 1 is not the default, so it is written.
  EXPECT_EQ(ascii_lowercase_owned("\xC3\x89X.org", 1), "https://\xC3\x89x.org:1");
  EXPECT_EQ(pin_marker(kPin), "vellum-pin:" + kPin);
}

TEST(Links, HostKeys) {
  // A host key must have one spelling, or the same host could be stored under two keys. So ":443"
  // is refused as it should be left out, and ":08443" for its leading zero, though parse_port
  // accepts both numbers. An upper-case scheme or marker prefix, a trailing slash and a pin with
  // spare bits set fail as well.
  const std::pair<std::string, bool> cases[] = {
      {"https://example.org", true},
      {"https://example.org:8443", true},
      {"https://example.org:1", true},
      {"https://example.org:65535", true},
      {"https://example.org:443", false},
      {"https://example.org:08443", false},
      {"https://example.org:0", false},
      {"https://example.org:65536", false},
      {"https://example.org:", false},
      {"https://example.org/", false},
      {"https://Example.org", false},
      {"https://1.2.3.4", false},
      {"https://", false},
      {"http://example.org", false},
      {"example.org", false},
      {"vellum-pin:" + kPin, true},
      {"vellum-pin:" + kPinB, false},
      {"vellum-pin:" + kPin.substr(1), false},
      {"vellum-pin:", false},
      {"VELLUM-PIN:" + kPin, false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_origin_or_pin_marker(text), ok) << text;
  // 11 characters of prefix plus 43 of pin.
  EXPECT_EQ(pin_marker(kPin).size(), 54u);
}

TEST(Links, CanonicalPins) {
  // These are the 16 base64url characters whose value is a multiple of four, from A (0) to 8 (60),
  // so their two lowest bits are zero. The 42 leading '-' also show that the URL form of the
  // alphabet is used.
  for (char last : std::string_view("048AEIMQUYcgkosw")) {
    EXPECT_TRUE(is_canonical_pin(std::string(42, '-') + last)) << last;
  }
  // Values that are not multiples of four, such as Z (25) or '_' (63). They fail only the
  // canonical check; is_pin_text and check_pin, which look at length and alphabet, still pass.
  for (char last : std::string_view("1BZ_-xyz9")) {
    std::string pin = std::string(42, '_') + last;
    EXPECT_FALSE(is_canonical_pin(pin)) << last;
    EXPECT_TRUE(is_pin_text(pin));
    EXPECT_TRUE(check_pin(pin));
  }
  // One character too many, though each is in the alphabet. The next check has the right length
  // but ends in '=', since padding is not part of a pin.
  EXPECT_FALSE(is_canonical_pin(std::string(44, 'A')));
  EXPECT_FALSE(is_canonical_pin(std::string(42, 'A') + "="));
}

}  // namespace
}  // namespace proto::links
