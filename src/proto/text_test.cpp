/*
 * Checks the decoder and the helpers built on it with small tables of inputs and expected results.
 * Malformed bytes, encoded surrogates and characters that merely look like white space have rows
 * of their own, and the white-space table is also compared with utf8proc's categories.
 */
#include "proto/text.hpp"

#include <gtest/gtest.h>

#include <utf8proc.h>

namespace proto::text {
namespace {

TEST(Text, ScalarCount) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);  // é € 😀
  EXPECT_EQ(scalar_count("a\xFF\xFE"), 3u);                               // invalid bytes count one each
  EXPECT_EQ(scalar_count("\xED\xA0\x80"), 3u);                            // an encoded surrogate is invalid
}

TEST(Text, TrimWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \xC2\x85", "a"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xE2\x80\xAF", "x"},  // NBSP, ideographic space, line separator, NNBSP
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                       // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"\xFF ", "\xFF"},
  };
  // trim cuts the original bytes, so the lone FF in the last row comes back as FF although it is
  // decoded as U+FFFD.
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Text, WhiteSpaceTableMatchesUtf8procSeparators) {
  // Every space separator is White_Space; the table adds the controls and
  // line/paragraph separators.
  for (char32_t c = 0; c < 0x30000; ++c) {
    // This loop looks for separators the table lacks; the checks after it look at code points that
    // must stay out of the table.
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if (cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP) {
      EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
  }
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_white_space(0x180E));
  EXPECT_FALSE(is_white_space(0xFEFF));
}

// The mapping can change the length: İ goes from two bytes to three, the Kelvin sign from three to
// one.
TEST(Text, FullLowerCase) {
  EXPECT_EQ(to_lower_full("My EXAMPLE.ORG"), "my example.org");
  EXPECT_EQ(to_lower_full("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");             // ÉTÉ
  EXPECT_EQ(to_lower_full("\xC4\xB0X"), "i\xCC\x87x");                              // İ keeps its dot
  EXPECT_EQ(to_lower_full("\xE2\x84\xAA"), "k");                                    // Kelvin sign
  EXPECT_EQ(to_lower_full("\xC3\x9F\xE1\xBA\x9E"), "\xC3\x9F\xC3\x9F");             // ß ẞ
}

TEST(Text, Controls) {
  for (char32_t c : {0x00u, 0x1Fu, 0x7Fu, 0x85u, 0x9Fu}) EXPECT_TRUE(is_control(c));
  for (char32_t c : {0x20u, 0x7Eu, 0xA0u, 0x200Bu}) EXPECT_FALSE(is_control(c));
}

// Just the enclosing quote is escaped, so a double quote stays bare in quote_char and a single one
// in quote_text.
TEST(Text, Quoting) {
  const std::pair<char32_t, const char*> chars[] = {
      {U'_', "'_'"},         {U'\'', "'\\''"},           {U'"', "'\"'"},          {U'\\', "'\\\\'"},
      {U'\0', "'\\0'"},      {U'\n', "'\\n'"},           {0x1B, "'\\u{1b}'"},     {0x7F, "'\\u{7f}'"},
      {0x301, "'\\u{301}'"}, {0xA0, "'\\u{a0}'"},        {0x200D, "'\\u{200d}'"}, {U' ', "' '"},
      {0xE9, "'\xC3\xA9'"},  {0x1F600, "'\xF0\x9F\x98\x80'"},
  };
  for (const auto& [c, out] : chars) EXPECT_EQ(quote_char(c), out) << std::hex << static_cast<unsigned>(c);
  EXPECT_EQ(quote_text("color"), "\"color\"");
  EXPECT_EQ(quote_text("a\"b'c\\d\te"), "\"a\\\"b'c\\\\d\\te\"");
  EXPECT_EQ(quote_text(""), "\"\"");
}

}  // namespace
}  // namespace proto::text

namespace {

// U+FFFD itself, EF BF BD, must pass: it is well-formed text and not a sign of failed decoding.
// The row with an embedded NUL gives its length, because a view built from the bare literal would
// end at the first NUL.
TEST(Text, IsUtf8) {
  struct Case {
    std::string_view s;
    bool ok;
  };
  const Case cases[] = {
      {"", true},           {"plain", true},        {"\xC3\xA9", true},        {"\xEF\xBF\xBD", true},
      {"\xC3", false},      {"\xFF", false},        {"\xED\xA0\x80", false},  // a surrogate
      {"\xC0\xAF", false},  // overlong
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::text::is_utf8(c.s), c.ok) << testing::PrintToString(std::string(c.s));
}

}  // namespace
