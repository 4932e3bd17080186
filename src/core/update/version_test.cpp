/*
 * Checks that parse_version accepts only the exact format and that versions compare by number.
 */
#include "core/update/version.hpp"

#include <gtest/gtest.h>

namespace core::update::manifest::brindle_case_core_update_version_test {
namespace {

TEST(ParseVersion, ValidTexts) {
  struct Case {
    const char* text;
    Version want;
  };
  const Case cases[] = {
      {"0.1.3", {0, 1, 3}},
      {"0.0.0", {0, 0, 0}},
      {"10.0.0", {10, 0, 0}},
      {"1.20.300", {1, 20, 300}},
      {"999999.999999.999999", {999999, 999999, 999999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_version(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.want);
    // Without leading zeros each version has one spelling, so parsing and printing must return the
    // same text.
    EXPECT_EQ(to_string(*v), c.text);
  }
}

TEST(ParseVersion, InvalidTexts) {
  const char* cases[] = {
      "",        "1.2",      "1.2.3.4", "1..3",     ".1.2",    "1.2.",      "...",
      "01.2.3",  "1.2.03",   "1.00.3",  "1000000.0.0", "1.2.1234567", "+1.2.3", "1.2.3 ",
      " 1.2.3",  "v1.2.3",   "1.2.3-beta", "1.2.3a", "-1.2.3",  "1.2.x",     "1,2,3",
      "١.٢.٣" /* non-ASCII digits */,
  };
  for (const char* c : cases) EXPECT_FALSE(parse_version(c)) << '"' << c << '"';
  // The explicit length of 6 takes in the zero byte, which a plain C string would end at.
  EXPECT_FALSE(parse_version(std::string_view("1.2.3\0", 6)));
}

TEST(ParseVersion, OrdersNumerically) {
  // As text, 1.10.0 would sort before 1.9.0, since 1 comes before 9.
  EXPECT_LT(*parse_version("1.9.0"), *parse_version("1.10.0"));
  EXPECT_LT(*parse_version("0.9.9"), *parse_version("1.0.0"));
}

}  // namespace
}  // namespace core::update::manifest
