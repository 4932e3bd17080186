/*
 * Checks the channel name, the line that is sent and the parsing of a received line with tables of
 * cases, without opening a channel. Lines that hello_line writes are also fed to
 * parse_single_message, so the two sides are held to one format. The tables sit on both sides of
 * each size limit, where the order of the parser's checks decides which error comes out.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/single/single.hpp"

namespace app::single::brindle_case_app_single_message_test {
namespace {

// Repeats whole byte sequences, so a character of several bytes can be given as one piece: three
// bytes 400 times make 400 characters but 1200 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// {"v":1,"link":"x","pad":"…"} plus a line feed, exactly `bytes` long.
std::string padded_line(std::size_t bytes) {
  // The head has 25 bytes and the tail 3, so 1024 asks for 996 letters of padding. Below 28 the
  // unsigned subtraction would wrap around. The unknown key "pad" is ignored by the parser, which
  // lets the line grow while its link stays "x".
  const std::string head = R"({"v":1,"link":"x","pad":")";
  const std::string tail = "\"}\n";
  return head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
}

TEST(PipeName, FromTheFolderWithoutTrailingSlashesAndWithItsCase) {
  // The digests are SHA-256 of the paths as written (Python's hashlib).
  struct Case {
    const char* folder;
    const char* name;
  } cases[] = {
      {"/opt/brindle/data", "Brindle-aef224025ee85e60"},
      {"/opt/brindle/data/", "Brindle-aef224025ee85e60"},
      {"/opt/brindle/data///", "Brindle-aef224025ee85e60"},
      {"/opt/Brindle/data", "Brindle-aba3eabb12fb39de"},
  };
  const std::regex form("Brindle-[0-9a-f]{16}");
  for (const auto& c : cases) {
    EXPECT_EQ(pipe_name(c.folder), c.name) << c.folder;
    EXPECT_TRUE(std::regex_match(pipe_name(c.folder), form));
  }
  // A folder with a character outside ASCII is hashed by its bytes; only the form of the name is
  // checked here.
  EXPECT_TRUE(std::regex_match(pipe_name("/home/\xe2\x82\xac/data"), form));
}

// The last two cases fail on different limits. 513 letters break the character limit of 512, while
// 400 characters of three bytes pass it and then make 1217 bytes of JSON, past the byte limit.
TEST(HelloLine, WrittenCompactWithItsLimits) {
  // Line feeds stand in ordinary literals next to the raw ones, because a raw literal would keep
  // the backslash and the n as two characters.
  struct Case {
    const char* name;
    std::optional<std::string> link;
    std::expected<std::string, std::string> line;
  } cases[] = {
      {"no link", std::nullopt, R"({"v":1,"link":null})" "\n"},
      {"a link", "brindle://invite/abc", R"({"v":1,"link":"brindle://invite/abc"})" "\n"},
      {"escaped", "a\"b\\c\n", R"({"v":1,"link":"a\"b\\c\n"})" "\n"},
      {"512 characters", std::string(512, 'a'), R"({"v":1,"link":")" + std::string(512, 'a') + "\"}\n"},
      {"513 characters", std::string(513, 'a'), std::unexpected("link too long")},
      {"400 characters of three bytes", repeat("\xe2\x82\xac", 400), std::unexpected("message too long")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hello_line(c.link), c.line) << c.name;
    // Cases that expect an error have no line to read back.
    if (c.line) {
      auto back = parse_single_message(*c.line);
      ASSERT_TRUE(back.has_value()) << c.name;
      EXPECT_EQ(*back, c.link) << c.name << ": read back";
    }
  }
}

TEST(ParseSingleMessage, EveryCase) {
  using E = MessageError;
  using R = std::expected<std::optional<std::string>, MessageError>;
  // A message without a usable link is a success that holds an empty optional, which differs from
  // a refusal.
  const R none = std::optional<std::string>();
  auto link = [](std::string s) { return R(std::optional<std::string>(std::move(s))); };
  auto refused = [](E e) { return R(std::unexpected(e)); };
  // Several cases pin the order of the checks. The 1,025-byte line has a valid link and is still
  // refused for its size, and a body with a line feed inside is refused before any JSON is read.
  // 4294967297 is 2^32 + 1, which would become the valid version 1 if it were cut to 32 bits, so
  // it has to fail as a number out of range.
  struct Case {
    const char* name;
    std::string bytes;
    R want;
  } cases[] = {
      {"a link", R"({"v":1,"link":"brindle://invite/abc"})" "\n", link("brindle://invite/abc")},
      {"null", R"({"v":1,"link":null})" "\n", none},
      {"no link key", R"({"v":1})" "\n", none},
      {"keys in any order, unknown ones ignored", R"({"link":"x","v":1,"extra":true})" "\n", link("x")},
      {"the array form", R"([1,"x"])" "\n", link("x")},
      {"the array form without a link", R"([1,null])" "\n", none},
      {"white space around", " {\"v\":1,\"link\":\"x\"} \t\n", link("x")},
      {"three spaces", R"({"v":1,"link":"   "})" "\n", none},
      {"Unicode white space only", "{\"v\":1,\"link\":\"\\u3000\xc2\xa0\\u2028\"}\n", none},
      {"an empty link", R"({"v":1,"link":""})" "\n", none},
      {"kept as received, not trimmed", R"({"v":1,"link":" a "})" "\n", link(" a ")},
      {"1,024 bytes", padded_line(1024), link("x")},
      {"1,025 bytes", padded_line(1025), refused(E::MessageTooLong)},
      {"400 characters of three bytes", "{\"v\":1,\"link\":\"" + repeat("\xe2\x82\xac", 400) + "\"}\n",
       refused(E::MessageTooLong)},
      {"512 characters", "{\"v\":1,\"link\":\"" + std::string(512, 'a') + "\"}\n", link(std::string(512, 'a'))},
      {"513 characters", "{\"v\":1,\"link\":\"" + std::string(513, 'a') + "\"}\n", refused(E::LinkTooLong)},
      {"empty", "", refused(E::NoNewline)},
      {"no line feed", R"({"v":1,"link":null})", refused(E::NoNewline)},
      {"a line feed inside", R"({"v":1,"link":null})" "\n" R"({"v":1,"link":null})" "\n", refused(E::NotAMessage)},
      {"version 2", R"({"v":2,"link":null})" "\n", refused(E::UnknownVersion)},
      {"version 0", R"({"v":0,"link":null})" "\n", refused(E::UnknownVersion)},
      {"text after the object", R"({"v":1} trailing)" "\n", refused(E::NotAMessage)},
      {"a key given twice", R"({"v":1,"v":1})" "\n", refused(E::NotAMessage)},
      {"a version with a fraction", R"({"v":1.0,"link":null})" "\n", refused(E::NotAMessage)},
      {"a version past 32 bits", R"({"v":4294967297,"link":null})" "\n", refused(E::NotAMessage)},
      {"a negative version", R"({"v":-1,"link":null})" "\n", refused(E::NotAMessage)},
      {"no version", R"({"link":"x"})" "\n", refused(E::NotAMessage)},
      {"a link that is not text", R"({"v":1,"link":5})" "\n", refused(E::NotAMessage)},
      {"not JSON", "hello\n", refused(E::NotAMessage)},
      {"a lone line feed", "\n", refused(E::NotAMessage)},
      {"not UTF-8", "{\"v\":1,\"link\":\"\xff\"}\n", refused(E::NotAMessage)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_single_message(c.bytes), c.want) << c.name;
}

}  // namespace
}  // namespace app::single
