/*
 * Checks the file name filter in two ways: a table of names goes through sanitize_attachment_name
 * with the exact result expected, and a sweep over code points goes through filter_name_chars and
 * is compared with the categories python3 reports. The sweep fills one array from the script's
 * output, overrides the entries the filter treats specially, then walks the array, so those steps
 * must keep their order.
 */
#include "core/text/names.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/peer.hpp"
#include "proto/text.hpp"

namespace core::text::brindle_case_core_text_names_test {
namespace {

std::string utf8(char32_t c) {
  std::string s;
  proto::text::append_utf8(s, c);
  return s;
}

TEST(SanitizeAttachmentName, Table) {
  const std::string zwsp = "\u200B";
  std::string many_zwsp;
  for (int i = 0; i < 50; ++i) many_zwsp += zwsp;
  const std::string long_name(300, 'a');
  // The cut at 100 scalars falls right after the blank (99 + 1), so only the second trim can
  // remove it.
  const std::string cut_at_blank = std::string(99, 'a').append(" b");
  std::string accents;  // 150 scalars of two bytes each
  for (int i = 0; i < 150; ++i) accents += "\u00E9";
  struct Case {
    std::string what, in, want;
  } cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"empty", "", "file"},
      {"slash and backslash", "a/b\\c.txt", "a_b_c.txt"},
      {"traversal", "../../etc/passwd", ".._.._etc_passwd"},
      {"300 characters keep 100", long_name, std::string(100, 'a')},
      {"100 scalars, not bytes", accents, accents.substr(0, 200)},
      {"only U+200B", many_zwsp, "file"},
      {"two dots with blanks", "  ..  ", "file"},
      {"one dot", ".", "file"},
      {"three dots stay", "...", "..."},
      {"controls and format characters", "a\x01" "b\x7F" "c\u200Ed\uFEFFe\u0085f", "abcdef"},
      {"right-to-left override", "evil\u202Etxt.exe", "eviltxt.exe"},
      {"invisible fillers", "x\u3164y\u115F\u1160\u2800\uFFA0\u034F\u17B4\u17B5\u180Ez", "xyz"},
      {"white space trimmed, inner kept", "\u3000 a b\u00A0\t", "a b"},
      {"blank after the cut is trimmed", cut_at_blank, std::string(99, 'a')},
      {"blank then control at the ends", " \x01 name \x02 ", "name"},
      {"not UTF-8 becomes U+FFFD", "a\xFF" "b", "a\uFFFD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_attachment_name(c.in), c.want) << c.what;
}

// Our filter against Python's own Unicode database: every scalar value that
// Python knows is dropped exactly when Python calls it Cc or Cf (or it is
// one of the invisible fillers). Code points unassigned in Python's older
// Unicode version are left out.
TEST(SanitizeAttachmentName, CategoriesMatchPythonUnicodedata) {
  if (!std::filesystem::exists("/usr/bin/python3")) BRINDLE_PEER_MISSING("/usr/bin/python3");
  const char* script =
      "/usr/bin/python3 -c \"import unicodedata as u\n"
      "for c in range(0x110000):\n"
      "  k = u.category(chr(c))\n"
      "  if k in ('Cc','Cf','Cn','Cs'): print(c, k)\"";
  // A popen stream has to be closed with pclose, so that is the deleter, and it also runs when a
  // failed assert leaves the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(script, "r"), pclose);
  ASSERT_TRUE(p);
  std::vector<char> kind(0x110000, 'k');  // k: kept, d: dropped, u: unknown to Python
  char buf[64];
  std::size_t lines = 0;
  while (fgets(buf, sizeof buf, p.get())) {
    unsigned cp = 0;
    char cat[3] = {};
    if (sscanf(buf, "%u C%c", &cp, &cat[0]) != 2 || cp >= kind.size()) continue;
    // A line such as "173 Cf" gives cat[0] = 'f' and marks U+00AD as dropped; 'n' (unassigned) and
    // 's' (surrogate) mark a code point to skip.
    kind[cp] = (cat[0] == 'c' || cat[0] == 'f') ? 'd' : 'u';
    ++lines;
  }
  ASSERT_GT(lines, 1000u) << "python3 gave no table";
  // Set after the script's lines are read: Python calls U+3164 a letter, prints nothing for it,
  // and it would otherwise stay 'k'.
  for (char32_t c : {0x034F, 0x115F, 0x1160, 0x17B4, 0x17B5, 0x180E, 0x2800, 0x3164, 0xFFA0}) kind[c] = 'd';
  kind['/'] = kind['\\'] = 's';
  std::size_t checked = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (kind[c] == 'u' || kind[c] == 's') continue;
    const std::string in = "a" + utf8(c) + "b";
    const std::string out = filter_name_chars(in);
    // filter_name_chars does not trim, so a blank between the letters counts as kept and only a
    // real drop gives "ab".
    const bool was_dropped = out == "ab";
    ASSERT_EQ(was_dropped, kind[c] == 'd') << "U+" << std::hex << static_cast<unsigned>(c);
    ++checked;
  }
  EXPECT_GT(checked, 100000u);
}

}  // namespace
}  // namespace core::text
