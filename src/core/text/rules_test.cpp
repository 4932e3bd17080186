// The text operations' pure rules: ids, history and search paths, colours,
// invite options and codes. The search query is read back by the test
// instance's own query decoder, the one a host would apply.
#include "core/text/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/print.hpp"
#include "instance/guild.hpp"

namespace brindle_case_core_text_rules_test {
namespace {

using namespace core;
using namespace core::text;
using Anchor = MessageAnchor;

// The two ids differ only in their last character, so a path that mixes them up fails the
// comparison.
const std::string kId = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
const std::string kId2 = "01HZX3K4M5N6P7Q8R9S0T1V2W4";
// One error serves every malformed id, whether require_id, list_path or search_path finds it.
const CoreError kNotAnId = CoreError::bad_request("not an id");

// A canonical ULID is 26 upper-case Crockford base32 characters, an alphabet without I, L, O and
// U. 26 characters hold 130 bits but a ULID has 128, so the first may not exceed 7: the row of 7
// and Zs is the largest value, and the one starting with 8 is refused.
TEST(TextRules, RequireIdTakesOnlyCanonicalUlids) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {kId, true},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
      {"01hzx3k4m5n6p7q8r9s0t1v2w3", false},  // lower case
      {kId.substr(1), false},                 // 25
      {kId + "0", false},                     // 27
      {"01HZX3K4M5N6P7Q8R9S0T1V2WI", false},
      {"01HZX3K4M5N6P7Q8R9S0T1V2WL", false},
      {"01HZX3K4M5N6P7Q8R9S0T1V2WO", false},
      {"01HZX3K4M5N6P7Q8R9S0T1V2WU", false},
      {"81HZX3K4M5N6P7Q8R9S0T1V2W3", false},  // past the 48-bit time
      {"", false},
      {"01HZX3K4M5N6P7Q8R9S0T1V2/3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = require_id(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error(), kNotAnId);
    }
  }
}

// from_args looks only at how many texts are given, not at whether they are ids. With none given
// the result is a default anchor, which adds nothing to the path.
TEST(TextRules, AnchorIsAtMostOneOfThree) {
  using K = Anchor::Kind;
  // none is an absent argument, empty a present one without text; the cases rely on that
  // difference.
  const std::optional<std::string> none, id = kId, empty = std::string();
  struct Case {
    std::optional<std::string> before, after, around;
    std::optional<Anchor> want;  // none: refused
  };
  const Case cases[] = {
      {none, none, none, Anchor{}},
      {id, none, none, Anchor{K::Before, kId}},
      {none, id, none, Anchor{K::After, kId}},
      {none, none, id, Anchor{K::Around, kId}},
      {none, empty, none, Anchor{K::After, ""}},  // checked later, by the path
      {id, none, empty, std::nullopt},            // an empty text counts as given
      {id, id, none, std::nullopt},
      {id, id, id, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Anchor::from_args(c.before, c.after, c.around);
    // Asserted rather than expected, because the lines below read the value or the error and need
    // the right one to be there.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error(), CoreError::bad_request("at most one of before / after / around"));
    }
  }
}

// The limit is held to 1-50 and defaults to 50: 0 becomes 1, 51 becomes 50, and the largest 32-bit
// value also becomes 50 instead of wrapping.
TEST(TextRules, ListPathClampsTheLimitAndAppendsTheAnchor) {
  using K = Anchor::Kind;
  // The limit is written first and in every path, so the anchor can follow it with an ampersand,
  // as in limit=20&before= and the id.
  const std::string base = "/guild/v1/channels/" + kId + "/messages?limit=";
  struct Case {
    std::string channel;
    Anchor anchor;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> want;  // none: "not an id"
  };
  // The last four rows are refused for an empty anchor id, a lower-case one, a name in place of
  // the channel id, and an id with a tail that would have added a query parameter.
  const Case cases[] = {
      {kId, {}, std::nullopt, base + "50"},
      {kId, {}, 0u, base + "1"},
      {kId, {}, 1u, base + "1"},
      {kId, {}, 50u, base + "50"},
      {kId, {}, 51u, base + "50"},
      {kId, {}, 500u, base + "50"},
      {kId, {}, 4'294'967'295u, base + "50"},
      {kId, {K::Before, kId2}, 20u, base + "20&before=" + kId2},
      {kId, {K::After, kId2}, std::nullopt, base + "50&after=" + kId2},
      {kId, {K::Around, kId2}, 7u, base + "7&around=" + kId2},
      {kId, {K::After, ""}, std::nullopt, std::nullopt},
      {kId, {K::Around, "01hzx3k4m5n6p7q8r9s0t1v2w4"}, std::nullopt, std::nullopt},
      {"general", {}, std::nullopt, std::nullopt},
      {kId + "&x=1", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.value_or("refused"));
    const auto got = list_path(c.channel, c.anchor, c.limit);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), kNotAnId);
    }
  }
}

// The checks run in the order guild id, q, the other ids, has. The last three cases each break two
// rules and expect the error of the earlier one. The query has its own fixed order, with has and
// limit at the end, whatever the arguments.
TEST(TextRules, SearchPathChecksInOrderAndWritesAFixedQuery) {
  const std::string base = "/guild/v1/guilds/" + kId + "/messages/search?q=";
  std::string e100, a101(101, 'a');
  // Each of these characters takes two bytes, so the text is 200 bytes long and still accepted:
  // the limit of 100 counts characters. The 101 ASCII letters are refused by the same count.
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";
  std::string e100_encoded;
  for (int i = 0; i < 100; ++i) e100_encoded += "%C3%A9";
  const CoreError kQ = CoreError::bad_request("q: 1-100 characters");
  const CoreError kHas = CoreError::bad_request("has: attachment, image, file or link");
  struct Case {
    std::string name;
    std::string guild;
    SearchArgs args;
    std::expected<std::string, CoreError> want;
  };
  // The text is trimmed before it is counted, so three spaces fail as empty. The has filter is
  // neither trimmed nor lower-cased, which is why Image and a leading blank are refused. The limit
  // is held to 1-25, so 0 becomes 1 and 100 becomes 25. Even a hyphen is escaped, as %2D.
  const Case cases[] = {
      {"trimmed", kId, {.q = "  hello  "}, base + "hello"},
      {"inner blank", kId, {.q = "a b"}, base + "a%20b"},
      {"accent", kId, {.q = "\xC3\xA9"}, base + "%C3%A9"},
      {"hyphen", kId, {.q = "-"}, base + "%2D"},
      {"no-break and ideographic spaces trimmed", kId, {.q = "\xC2\xA0x\xE3\x80\x80"}, base + "x"},
      {"spaces only", kId, {.q = "   "}, std::unexpected(kQ)},
      {"empty", kId, {.q = ""}, std::unexpected(kQ)},
      {"100 non-ASCII", kId, {.q = e100}, base + e100_encoded},
      {"101 ASCII", kId, {.q = a101}, std::unexpected(kQ)},
      {"has Image", kId, {.q = "x", .has = "Image"}, std::unexpected(kHas)},
      {"has with a blank", kId, {.q = "x", .has = " image"}, std::unexpected(kHas)},
      {"has image, limit over", kId, {.q = " caf\xC3\xA9 ", .has = "image", .limit = 100u},
       base + "caf%C3%A9&has=image&limit=25"},
      {"fixed order",
       kId,
       {.q = "x", .channel_id = kId2, .author_id = kId, .has = "link", .before = kId2, .after = kId, .limit = 3u},
       base + "x&channel_id=" + kId2 + "&author_id=" + kId + "&before=" + kId2 + "&after=" + kId +
           "&has=link&limit=3"},
      {"limit 0", kId, {.q = "x", .limit = 0u}, base + "x&limit=1"},
      {"limit 26", kId, {.q = "x", .limit = 26u}, base + "x&limit=25"},
      {"bad author", kId, {.q = "x", .author_id = "me"}, std::unexpected(kNotAnId)},
      {"bad guild before bad q", "guild", {.q = ""}, std::unexpected(kNotAnId)},
      {"bad q before bad id", kId, {.q = " ", .channel_id = "c"}, std::unexpected(kQ)},
      {"bad id before bad has", kId, {.q = "x", .has = "gif", .after = "a"}, std::unexpected(kNotAnId)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole result, so a path where an error is due fails too, and the other way
    // round.
    EXPECT_EQ(search_path(c.guild, c.args), c.want);
  }
}

// The host reads back exactly what was asked, for characters of every UTF-8
// length and for the bytes that mean something in a URL.
TEST(TextRules, SearchQueryRoundTripsThroughTheHostsDecoder) {
  // The first four texts take one to four bytes per character. The text %20 must come back as
  // three characters, not a blank, and + must not turn into a blank. None starts or ends with a
  // blank, since search_path would trim it and the comparison would fail.
  const std::string texts[] = {
      "a",  "\xC3\xA9",         "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "&",   "#",     "?",
      "/",  "%",                "+",            "%20",              "a=b", "x&q=y", "\x7F",
      "é & # ? / % + €😀 end",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    const SearchArgs args{.q = t, .author_id = kId2, .has = "file", .after = kId, .limit = 9u};
    const auto path = search_path(kId, args);
    ASSERT_TRUE(path.has_value());
    // The first question mark is the one that starts the query; one inside the text is escaped and
    // cannot be found here.
    const auto query = path->substr(path->find('?') + 1);
    const auto params = instance::query_params(query);
    // Five arguments were set, so five must come back. An unescaped ampersand, as in x&q=y, would
    // break the text into further parameters.
    EXPECT_EQ(params.size(), 5u);
    EXPECT_EQ(params.at("q"), t);
    EXPECT_EQ(params.at("author_id"), kId2);
    EXPECT_EQ(params.at("after"), kId);
    EXPECT_EQ(params.at("has"), "file");
    EXPECT_EQ(params.at("limit"), "9");
  }
}

// Blanks around the name, the no-break space included, and its case are ignored, and the result is
// the lower-case name. Blanks inside are not removed, so "re d" fails, and only the spelling grey
// is known.
TEST(TextRules, ChannelColors) {
  struct Case {
    std::string text;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"red", "red"},       {" Teal ", "teal"},      {"\tGrey\xC2\xA0", "grey"}, {"ORANGE", "orange"},
      {"PuRpLe", "purple"}, {"orange!", std::nullopt}, {"gray", std::nullopt},   {"magenta", std::nullopt},
      {"", std::nullopt},   {"re d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_channel_color(c.text), c.want);
    // channel_color_arg must accept the same names as parse_channel_color, but answers a refusal
    // with an error that lists the choices.
    const auto arg = channel_color_arg(c.text);
    if (c.want) {
      EXPECT_EQ(arg, std::string(*c.want));
    } else {
      EXPECT_EQ(arg.error(),
                CoreError::bad_request("color: red, orange, yellow, green, teal, blue, purple, pink or grey"));
    }
  }
}

// The clash of never with an expiry is found first, then a wrong expiry, then a wrong use count.
// So 7200 with never and 2 uses reports the clash, and without never the expiry, though 2 uses is
// wrong as well. Options left out are accepted.
TEST(TextRules, InviteOptionsAreTheDialogsChoices) {
  using U64 = std::optional<std::uint64_t>;
  using U32 = std::optional<std::uint32_t>;
  const CoreError kExclusive = CoreError::bad_request("never and expires_in_s are exclusive");
  const CoreError kExpiry = CoreError::bad_request("expires_in_s: one of the dialog's options");
  const CoreError kUses = CoreError::bad_request("max_uses: one of the dialog's options");
  struct Case {
    U64 expires;
    bool never;
    U32 uses;
    std::optional<CoreError> error;
  };
  const Case cases[] = {
      {{}, false, {}, {}},          {{}, true, {}, {}},           {1800u, false, {}, {}},
      {604800u, false, 100u, {}},   {{}, true, 1u, {}},           {3600u, true, {}, kExclusive},
      {7200u, true, 2u, kExclusive}, {7200u, false, {}, kExpiry},  {0u, false, {}, kExpiry},
      {86400u, false, 0u, kUses},   {{}, false, 2u, kUses},       {7200u, false, 2u, kExpiry},
  };
  for (const auto& c : cases) {
    const auto got = check_invite_options(c.expires, c.never, c.uses);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      // The extra parentheses keep the macro from splitting the braced list at its commas. The
      // accepted options must reach the request unchanged.
      EXPECT_EQ(*got, (wire::InviteCreateReq{c.expires, c.never, c.uses}));
    }
  }
}

// Hyphens are dropped, letters raised to upper case and look-alikes replaced, o by 0 and i and l
// by 1; ten characters must then remain. So o1l-i0-ABCDE becomes 01110ABCDE. A blank is not
// dropped like a hyphen, and U has no replacement, so both are refused.
TEST(TextRules, InviteCodesAreNormalised) {
  struct Case {
    std::string code;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ABCDE12345", "ABCDE12345"}, {"abcde-12345", "ABCDE12345"}, {"o1l-i0-ABCDE", "01110ABCDE"},
      {"ABCDE1234", std::nullopt},  {"ABCDE123456", std::nullopt}, {"ABCDE1234U", std::nullopt},
      {"ABCDE 12345", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto got = check_invite_code(c.code);
    if (c.want) {
      EXPECT_EQ(got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // A bad code has an error code of its own, LinkInvalid, unlike the bad requests of the other
      // rules.
      EXPECT_EQ(got.error(), CoreError::make(CoreErrorCode::LinkInvalid, "bad invite code"));
    }
  }
}

}  // namespace
}  // namespace brindle_case_core_text_rules_test
