/*
 * Pins down the test JSON code by example: what the parser takes and refuses, the exact bytes the
 * quoter writes, the bounds of the integer accessors, and how the schema checker reports or
 * refuses a body. Each test stands alone and calls the functions directly, with no shared fixture.
 */
#include "instance/json.hpp"

#include <gtest/gtest.h>

namespace {

using namespace instance::json;

TEST(InstanceJson, ParsesAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":[1,-2.5e3,true,false,null,"x\u00e9\ud83d\ude00"]})", true},
      {" [] ", true},
      {"{\"a\":1,}", false},
      {"[01]", false},
      {"[1.]", false},
      {"\"\\ud800\"", false},       // a lone surrogate
      {"\"\xc0\xaf\"", false},      // an overlong form
      {"\"\xed\xa0\x80\"", false},  // a surrogate in UTF-8
      {"\"a\x01\"", false},         // a raw control character
      {"[1] [2]", false},
      {std::string(65, '[') + std::string(65, ']'), false},  // deeper than the limit
      {std::string(64, '[') + std::string(64, ']'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
  const auto v = parse(R"({"a":"x\u00e9\ud83d\ude00"})");
  EXPECT_EQ(v->find("a")->text, "x\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(InstanceJson, QuoteWritesTheStandardEscapes) {
  // The explicit length 13 counts the bytes, with é as two. The slash and the é pass through
  // unescaped.
  EXPECT_EQ(quote(std::string("a\"\\\b\f\n\r\t\x01\x1f/\xc3\xa9", 13)),
            "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\xc3\xa9\"");
}

TEST(InstanceJson, NumbersByWidth) {
  // 4294967295 is 2^32 - 1, the last value that fits; the next line is one past it.
  EXPECT_EQ(parse("4294967295")->as_u32(), 4294967295u);
  EXPECT_FALSE(parse("4294967296")->as_u32().has_value());
  EXPECT_FALSE(parse("-1")->as_u32().has_value());
  // The written form decides, not the value: 1.0 and 1e2 are whole numbers, yet both are refused.
  EXPECT_FALSE(parse("1.0")->as_u32().has_value());
  EXPECT_FALSE(parse("1e2")->as_i64().has_value());
  EXPECT_EQ(parse("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_FALSE(parse("9223372036854775808")->as_i64().has_value());
}

TEST(InstanceJson, CheckNestedAndOmittable) {
  const Schema inner{"Inner", {{"ts", Kind::I64}, {"sig"}}};
  // A bare {"a"} takes the Field defaults: a string that must be present and may not be null.
  const Schema outer{"Outer", {{"a"}, {"b", Kind::Object, Presence::Omittable, &inner}, {"c", Kind::Bool}}};
  EXPECT_TRUE(check(outer, R"({"a":"x","c":true})").has_value());
  EXPECT_TRUE(check(outer, R"({"a":"x","b":{"ts":-3,"sig":"s"},"c":false})").has_value());
  const auto missing = check(outer, R"({"a":"x","b":{"sig":"s"},"c":false})");
  ASSERT_FALSE(missing.has_value());
  // The path to the nested object comes first, then the name of the schema that failed there.
  EXPECT_EQ(missing.error(), "Outer.b: Inner lacks the member `ts`");
  EXPECT_FALSE(check(outer, R"({"a":"x","b":null,"c":false})").has_value());
  // The raw string ends in a newline. It parses as the same value, but its bytes differ from the
  // compact re-encoding, so the check fails.
  EXPECT_FALSE(check(outer, R"({"a":"x","c":true}
)").has_value());
}

}  // namespace
