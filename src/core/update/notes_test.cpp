/*
 * Checks the notes filter with fixed input and output pairs, at the 4000 character limit, and
 * through UpdateNotes::cleaned. The control character test is compared with an outside source: a
 * Python process prints its Cc code points, and the C++ answer must match for every scalar value.
 * That test needs /usr/bin/python3 on the machine.
 */
#include "core/update/notes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

namespace core::update::brindle_case_core_update_notes_test {
namespace {

TEST(CleanNotesText, Cases) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"a\tb\r\nc", 4000, "ab\nc"},
      {"\x01\x02\t\r\x1f\x7f", 4000, ""},
      {"\n\n", 4000, "\n\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC", 4000, "caf\xC3\xA9 \xE2\x82\xAC"},
      // C1 controls U+0080 and U+009F go, U+00A0 stays.
      {"x\xC2\x80y\xC2\x9Fz\xC2\xA0", 4000, "xyz\xC2\xA0"},
      // The limit counts characters, not bytes, and dropped ones do not count.
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"a\tb\tc", 2, "ab"},
      {"\xF0\x9F\x98\x80z", 1, "\xF0\x9F\x98\x80"},
      // A stray byte stands as U+FFFD.
      {"a\xFF" "b", 4000, "a\xEF\xBF\xBD" "b"},
      {"", 4000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(clean_notes_text(c.in, c.limit), c.want);
  }
}

TEST(CleanNotesText, LimitOf4000) {
  const std::string long_text(5000, 'x');
  EXPECT_EQ(clean_notes_text(long_text, kNotesCharLimit), std::string(4000, 'x'));

  std::string mixed;
  // Every third round, 1334 of the 4000, wraps its y in a tab and a carriage return. The 6668
  // input characters must still give 4000 y's, because dropped characters use up none of the
  // limit.
  for (int i = 0; i < 4000; ++i) mixed += i % 3 ? "y" : "\ty\r";
  EXPECT_EQ(clean_notes_text(mixed, kNotesCharLimit), std::string(4000, 'y'));
}

TEST(UpdateNotes, CleanedLeavesTheOriginal) {
  const UpdateNotes notes{"Corrig\xC3\xA9\t!\r\n", "Fixed\x07\n"};
  const auto clean = notes.cleaned();
  EXPECT_EQ(clean, (UpdateNotes{"Corrig\xC3\xA9!\n", "Fixed\n"}));
  EXPECT_EQ(notes.fr, "Corrig\xC3\xA9\t!\r\n");
}

// The control class must agree with Python's Unicode database over every scalar value.
TEST(IsControlChar, MatchesPythonUnicodedata) {
  FILE* p = popen(
      "/usr/bin/python3 -c \"import unicodedata as u; "
      "print(' '.join(str(c) for c in range(0x110000) "
      "if not 0xD800 <= c <= 0xDFFF and u.category(chr(c)) == 'Cc'))\"",
      "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // A zero status shows that the script ran to its end; otherwise a partial list could pass for
  // the whole class.
  ASSERT_EQ(pclose(p), 0);
  std::set<char32_t> python;
  std::istringstream in(text);
  for (unsigned long c; in >> c;) python.insert(static_cast<char32_t>(c));
  // 32 + 1 + 32 code points.
  ASSERT_EQ(python.size(), 65u);  // C0, DEL and C1

  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, and the script leaves them out too.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ASSERT_EQ(is_control_char(c), python.count(c) == 1) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace core::update
