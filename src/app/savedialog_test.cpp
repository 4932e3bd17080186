/*
 * Runs clean_save_name over a table of names, covering replacement, trimming, the fallback name
 * and the length limit. Each row gives the input and the exact bytes expected back.
 */
#include "app/savedialog.hpp"

#include <gtest/gtest.h>

namespace app::savedialog::brindle_case_app_savedialog_test {
namespace {

TEST(SaveName, CleanedToALeafName) {
  // Four bytes in UTF-8 but two UTF-16 units, which is what the limit counts. After 32766 letters
  // it would reach 32768 and is dropped; after 32765 it lands exactly on 32767 and stays.
  const std::string astral = "\xf0\x9f\x98\x80";
  struct Case {
    const char* name;
    std::string given;
    std::string cleaned;
  } cases[] = {
      {"reserved characters", "a/b:c?.txt", "a_b_c_.txt"},
      {"every reserved character", "/\\:*?\"<>|", "_________"},
      {"a folder path stays a leaf", "../../etc/passwd", ".._.._etc_passwd"},
      {"trailing dots and spaces", "report. . ", "report"},
      {"only dots", "...", "file"},
      {"empty", "", "file"},
      {"a lone tab is replaced before the trim", "\t", "_"},
      {"a trailing no-break space", "name\xc2\xa0", "name"},
      {"a leading ideographic space", "\xe3\x80\x80name", "name"},
      {"U+0085", "a\xc2\x85" "b", "a_b"},
      {"U+007F", "a\x7f", "a_"},
      {"a bad byte", "a\xff.txt", "a\xef\xbf\xbd.txt"},
      {"32,768 units", std::string(32768, 'a'), std::string(32767, 'a')},
      {"a pair at the cut is left out whole", std::string(32766, 'a') + astral, std::string(32766, 'a')},
      {"a pair that fits", std::string(32765, 'a') + astral, std::string(32765, 'a') + astral},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_save_name(c.given), c.cleaned) << c.name;
}

}  // namespace
}  // namespace app::savedialog
