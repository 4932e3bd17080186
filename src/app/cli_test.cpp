/*
 * Checks the argument parsers, mostly through tables. A command line row gives the arguments and
 * the whole expected result, and a loop compares the two with operator==. Accepted rows show what
 * is kept, what is ignored and where the limits lie; refused rows pin the kind of error and, for
 * some, the exact message. Two further tests cover the round trip of a restart's rectangle and the
 * updater's name and value pairs.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace app::cli::brindle_case_app_cli_test {
namespace {

using Kind = ArgError::Kind;
using Args = std::vector<std::string>;

// Lets a test pass a vector, even a temporary one: the result owns its strings and does not point
// into the arguments.
std::expected<CommandLine, ArgError> parse(const Args& a) { return parse_command_line(a); }

// Starts from the defaults, so equality also proves that no flag was set and nothing was ignored.
CommandLine with_link(std::string link) {
  CommandLine c;
  c.link = std::move(link);
  return c;
}
CommandLine with_rect(WindowRect r) {
  CommandLine c;
  c.window_rect = r;
  return c;
}

TEST(CommandLine, Accepted) {
  // The prefix has 10 characters, so 503 more make one past kMaxLinkChars; such a link is expected
  // in ignored.
  const std::string long_link = "brindle://" + std::string(503, 'a');  // 513 characters
  const std::string max_link = "brindle://" + std::string(502, 'a');   // 512
  // 512 characters of which some take two bytes: counted in characters.
  const std::string wide_link = "brindle://" + std::string(251, 'a') + [] {
    std::string s;
    // One character in two bytes. The link has 10 + 251 + 251 = 512 characters but 763 bytes, so a
    // limit counted in bytes would refuse it.
    for (int i = 0; i < 251; ++i) s += "\xc3\xa9";
    return s;
  }();
  // CommandLine's fields stand in the order ignored, link, window_rect, check_webview2,
  // forget_profile, version. In the row with blanks the bytes e2 80 83 are U+2003, an em space, so
  // trimming must know more than ASCII blanks.
  struct Case {
    const char* name;
    Args args;
    CommandLine want;
  } cases[] = {
      {"no argument", {}, {}},
      {"link alone", {"brindle://invite/abc"}, with_link("brindle://invite/abc")},
      {"link in capitals", {"BRINDLE://invite/abc"}, with_link("BRINDLE://invite/abc")},
      {"longest link alone", {max_link}, with_link(max_link)},
      {"link of wide characters", {wide_link}, with_link(wide_link)},
      {"link then a flag: nothing read", {"brindle://x", "--version"},
       CommandLine{{"brindle://x", "--version"}, {}, {}, false, false, false}},
      {"link too long alone", {long_link}, CommandLine{{long_link}, {}, {}, false, false, false}},
      {"link starting the args cannot fail", {"brindle:", "--bogus"},
       CommandLine{{"brindle:", "--bogus"}, {}, {}, false, false, false}},
      {"version then link", {"--version", "brindle://x"}, CommandLine{{}, "brindle://x", {}, false, false, true}},
      {"version twice", {"--version", "--version"}, CommandLine{{}, {}, {}, false, false, true}},
      {"all flags", {"--check-webview2", "--forget-profile", "--version"}, CommandLine{{}, {}, {}, true, true, true}},
      {"rect joined", {"--window-rect=10,20,800,600"}, with_rect({10, 20, 800, 600})},
      {"rect apart", {"--window-rect", "10,20,800,600"}, with_rect({10, 20, 800, 600})},
      {"rect with blanks", {"--window-rect", " 10 ,\t20, 800 ,600\xe2\x80\x83"}, with_rect({10, 20, 800, 600})},
      {"rect negative origin", {"--window-rect=-100,-100,640,480"}, with_rect({-100, -100, 640, 480})},
      {"rect at the bounds", {"--window-rect=0,0,32768,1"}, with_rect({0, 0, 32768, 1})},
      {"rect reaching the largest x", {"--window-rect=2147483646,0,1,1"}, with_rect({2147483646, 0, 1, 1})},
      {"words ignored in order", {"hello", "", "world"}, CommandLine{{"hello", "", "world"}, {}, {}, false, false, false}},
      {"second link ignored", {"--version", "brindle://a", "brindle://b"},
       CommandLine{{"brindle://b"}, "brindle://a", {}, false, false, true}},
      {"long link after a flag ignored", {"--version", long_link}, CommandLine{{long_link}, {}, {}, false, false, true}},
      {"invalid bytes read lossily", {"a\xff"}, CommandLine{{"a\xef\xbf\xbd"}, {}, {}, false, false, false}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    // The message is built only when the assertion fails, which matters because error() may not be
    // called on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << to_string(got.error());
    // EXPECT rather than ASSERT, so one wrong row does not hide those after it.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CommandLine, Refused) {
  // The rows sit on the edges of the rules. For y, 2147483000 + 1000 = 2147484000 passes the int32
  // limit of 2147483647, though both numbers fit alone; 99999999999 does not fit at all.
  // "--window-rect=" has an empty value, which is a BadRect, while the bare flag at the end is a
  // MissingRectValue.
  struct Case {
    const char* name;
    Args args;
    ArgError want;
    // The exact message, or null where the kind and text of the error are enough.
    const char* text;
  } cases[] = {
      {"width 0", {"--window-rect=0,0,0,10"}, {Kind::BadRect, "0,0,0,10"},
       "bad --window-rect value \"0,0,0,10\": expected <x>,<y>,<w>,<h> with 1 <= w,h <= 32768"},
      {"height 32769", {"--window-rect=0,0,10,32769"}, {Kind::BadRect, "0,0,10,32769"}, nullptr},
      {"plus sign", {"--window-rect=+1,0,10,10"}, {Kind::BadRect, "+1,0,10,10"}, nullptr},
      {"three parts", {"--window-rect=1,2,3"}, {Kind::BadRect, "1,2,3"}, nullptr},
      {"five parts", {"--window-rect=1,2,3,4,5"}, {Kind::BadRect, "1,2,3,4,5"}, nullptr},
      {"trailing comma", {"--window-rect=1,2,3,4,"}, {Kind::BadRect, "1,2,3,4,"}, nullptr},
      {"empty part", {"--window-rect=1,,3,4"}, {Kind::BadRect, "1,,3,4"}, nullptr},
      {"lone minus", {"--window-rect=-,2,3,4"}, {Kind::BadRect, "-,2,3,4"}, nullptr},
      {"x overflows with w", {"--window-rect=2147483647,0,1,1"}, {Kind::BadRect, "2147483647,0,1,1"}, nullptr},
      {"y overflows with h", {"--window-rect=0,2147483000,10,1000"}, {Kind::BadRect, "0,2147483000,10,1000"}, nullptr},
      {"number too big", {"--window-rect=0,0,99999999999,1"}, {Kind::BadRect, "0,0,99999999999,1"}, nullptr},
      {"empty joined value", {"--window-rect="}, {Kind::BadRect, ""}, nullptr},
      {"quote in the value", {"--window-rect", "a\"b\\c"}, {Kind::BadRect, "a\"b\\c"},
       "bad --window-rect value \"a\\\"b\\\\c\": expected <x>,<y>,<w>,<h> with 1 <= w,h <= 32768"},
      {"flag taken as the value", {"--window-rect", "--version"}, {Kind::BadRect, "--version"}, nullptr},
      {"rect last", {"--window-rect"}, {Kind::MissingRectValue, ""}, "--window-rect needs a value <x>,<y>,<w>,<h>"},
      {"rect twice joined", {"--window-rect=1,1,9,9", "--window-rect=1,1,9,9"}, {Kind::GivenTwice, "--window-rect"},
       "--window-rect given twice"},
      {"rect twice mixed", {"--window-rect=1,1,9,9", "--window-rect", "1,1,9,9"}, {Kind::GivenTwice, "--window-rect"},
       nullptr},
      {"rect twice before its value", {"--window-rect", "1,1,9,9", "--window-rect"}, {Kind::GivenTwice, "--window-rect"},
       nullptr},
      {"check twice", {"--check-webview2", "--check-webview2"}, {Kind::GivenTwice, "--check-webview2"}, nullptr},
      {"forget twice", {"--forget-profile", "--forget-profile"}, {Kind::GivenTwice, "--forget-profile"}, nullptr},
      {"lone dash", {"-"}, {Kind::Unknown, "-"}, "unknown argument: -"},
      {"double dash", {"--"}, {Kind::Unknown, "--"}, nullptr},
      {"prefix of the rect flag", {"--window-re"}, {Kind::Unknown, "--window-re"}, nullptr},
      {"first failure ends it", {"--bogus", "--check-webview2", "--check-webview2"}, {Kind::Unknown, "--bogus"}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    // Must stop here on success: error() below needs a failed result.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    if (c.text) {
      EXPECT_EQ(to_string(got.error()), c.text) << c.name;
    }
  }
  // parse_command_line does not return this kind, so its message is checked on an error built by
  // hand.
  EXPECT_EQ(to_string(ArgError{Kind::TestHooksNeedRect, {}}),
            "test-hooks builds need --window-rect <x>,<y>,<w>,<h> (a test window never opens at the default "
            "position, the primary monitor)");
}

TEST(CommandLine, RestartArgsCarryOnlyTheRect) {
  // Without a rectangle the restarted process gets no argument at all.
  EXPECT_EQ(restart_args(std::nullopt), std::vector<std::string>{});
  // A negative x goes through unchanged, as rect_part reads a leading minus.
  EXPECT_EQ(restart_args(WindowRect{-8, 0, 1280, 800}), (std::vector<std::string>{"--window-rect", "-8,0,1280,800"}));
  // What a restart passes reads back as the same rectangle.
  auto again = parse(restart_args(WindowRect{-100, 5, 640, 480}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->window_rect, (WindowRect{-100, 5, 640, 480}));
}

TEST(UpdaterArgs, Parsed) {
  // The plus sign before 42 is accepted and leaves no trace in the number.
  const Args base = {"--portable-dir", "/opt/b", "--updates-dir", "/opt/b/data/updates", "--wait-pid", "+42",
                     "--old-version", "0.1.2"};
  auto got = parse_updater_args(base);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (UpdaterArgs{"/opt/b", "/opt/b/data/updates", 42, "0.1.2"}));

  Args repeated = base;
  // Unlike a repeated --window-rect, a repeated name is no failure: the later value wins.
  // 4294967295 is the largest uint32; one more is among the refusals below.
  repeated.insert(repeated.end(), {"--wait-pid", "4294967295"});
  got = parse_updater_args(repeated);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->wait_pid, 4294967295u);

  // From the empty row on, the rows follow the parser's order of checks. Those with a relative
  // directory also lack a pid, which shows that the absolute check comes before "--wait-pid
  // missing".
  struct Case {
    Args args;
    const char* text;
  } cases[] = {
      {{"--portable-dir"}, "--portable-dir needs a value"},
      {{"--wait-pid", "-1"}, "--wait-pid: not a number"},
      {{"--wait-pid", ""}, "--wait-pid: not a number"},
      {{"--wait-pid", "+"}, "--wait-pid: not a number"},
      {{"--wait-pid", "++1"}, "--wait-pid: not a number"},
      {{"--wait-pid", "4294967296"}, "--wait-pid: not a number"},
      {{"--wait-pid", "12a"}, "--wait-pid: not a number"},
      {{"--bogus\n", "x"}, "unknown argument \"--bogus\\n\""},
      {{}, "--portable-dir missing"},
      {{"--portable-dir", "/a"}, "--updates-dir missing"},
      {{"--portable-dir", "rel", "--updates-dir", "/u"}, "--portable-dir and --updates-dir must be absolute"},
      {{"--portable-dir", "/a", "--updates-dir", "u"}, "--portable-dir and --updates-dir must be absolute"},
      {{"--portable-dir", "/a", "--updates-dir", "/u"}, "--wait-pid missing"},
      {{"--portable-dir", "/a", "--updates-dir", "/u", "--wait-pid", "1"}, "--old-version missing"},
  };
  for (const auto& c : cases) {
    auto r = parse_updater_args(c.args);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

}  // namespace
}  // namespace app::cli
