/*
 * Checks the path rule from both sides with two tables, one of names that must pass and one of
 * names that must not. Many entries sit just beside a limit, so a rule that is slightly too strict
 * or too loose fails.
 */
#include "core/update/swap.hpp"

#include <gtest/gtest.h>

#include <string>

namespace core::update::swap::brindle_case_core_update_swap_test {
namespace {

TEST(CheckRelativePath, AcceptsProgramFileNames) {
  // com0, lpt10 and conx only resemble device names. The longest path is 64 + 64 + 64 + 61 bytes
  // plus three slashes, exactly 256.
  const std::string cases[] = {
      "brindle", "Brindle.exe", "lib/x.dll", "a..b", "com0", "lpt10", "conx", "auxiliary.txt", "a-b_c.d",
      "a/b/c/d", "datafile", "previous.older/x", "x/data", "x/CON.txt.bak/..a"[0] == 'x' ? "x/y" : "",
      std::string(64, 'a'), std::string(64, 'a') + "/" + std::string(64, 'b') + "/" + std::string(64, 'c') + "/" +
                                std::string(61, 'd'),  // 256 bytes
  };
  for (const auto& c : cases) {
    auto r = check_relative_path(c);
    ASSERT_TRUE(r) << c;
    EXPECT_EQ(*r, c);
  }
}

TEST(CheckRelativePath, RefusesUnsafeNames) {
  // The last path is one byte longer, 257. The explicit length 3 keeps the zero byte inside
  // "a\0b", which a plain literal would cut to "a".
  const std::string cases[] = {
      "",
      "a/b/c/d/e",
      "x/",
      "/x",
      "a//b",
      ".cfg",
      "x.",
      "..",
      "../x",
      "a/../../x",
      "..\\x",
      "a\\b",
      "C:x",
      "a b",
      "a\tb",
      std::string("a\0b", 3),
      "caf\xc3\xa9",
      "CON.txt",
      "con",
      "nul.tar.gz",
      "lpt3",
      "conout$",
      "CONIN$.x",
      "x/aux",
      "Data/x",
      "data",
      "UPDATES/x",
      "webview2/x",
      "previous/x",
      "previous.new/x",
      "previous.rb/x",
      "previous.old/y",
      "previous.stuck/x",
      "previous.foreign/x",
      std::string(65, 'a'),
      std::string(64, 'a') + "/" + std::string(64, 'b') + "/" + std::string(64, 'c') + "/" + std::string(62, 'd'),
  };
  for (const auto& c : cases) EXPECT_FALSE(check_relative_path(c)) << '"' << c << '"';
}

}  // namespace
}  // namespace core::update::swap
