/*
 * Checks that a shared text reads and compares by its bytes while its copies hold one counted
 * block, and that a pool brings equal texts into one block. Values are checked through the views
 * and comparison operators; sharing is checked apart from them, by block or data pointer, since
 * equal texts may sit in different blocks. One test copies and drops a text on four threads at
 * once.
 */
#include "base/shared_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::SharedText;

TEST(SharedText, ReadsAsTheTextItWasMadeFrom) {
  const std::string long_text(300, 'x');
  // The explicit length of 11 keeps the embedded NUL and the 4 bytes after it; measured as a C
  // string, the view would stop at 6.
  for (std::string_view s : {std::string_view(), std::string_view("a"), std::string_view("01HG1000000000000000000000"),
                             std::string_view("caf\xC3\xA9 \0 nul", 11), std::string_view(long_text)}) {
    SCOPED_TRACE(std::string(s));
    const SharedText t(s);
    EXPECT_EQ(t.view(), s);
    EXPECT_EQ(t.size(), s.size());
    EXPECT_EQ(t.empty(), s.empty());
    EXPECT_EQ(t.str(), std::string(s));
    EXPECT_EQ(t.c_str()[t.size()], '\0');
    EXPECT_TRUE(t == s);
    EXPECT_TRUE(t == SharedText(s));  // another block, equal text
  }
}

TEST(SharedText, ComparesByTextInByteOrder) {
  struct Case {
    std::string a, b;
    int order;  // a against b
  };
  // Bytes compare as unsigned: 0xC3 (195) comes after 'z' (122), even where char is signed.
  const Case cases[] = {{"", "", 0},   {"", "a", -1},     {"a", "b", -1},        {"ab", "a", 1},
                        {"b", "ab", 1}, {"\xC3\xA9", "z", 1}, {"same", "same", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    const SharedText a(c.a), b(c.b);
    const auto o = a <=> b;
    EXPECT_EQ(o < 0, c.order < 0);
    EXPECT_EQ(o == 0, c.order == 0);
    EXPECT_EQ(a == b, c.order == 0);
    EXPECT_EQ(a == c.b, c.order == 0);
    EXPECT_EQ(c.b == a, c.order == 0);
    EXPECT_EQ((a <=> c.b) < 0, c.order < 0);
  }
}

TEST(SharedText, CopiesShareTheBlockAndAssignmentLetsItGo) {
  SharedText a("01HG1000000000000000000000");
  SharedText b = a;
  EXPECT_TRUE(b.same_block(a));
  EXPECT_EQ(b.data(), a.data());
  SharedText c = std::move(b);
  EXPECT_TRUE(c.same_block(a));
  EXPECT_TRUE(b.empty());  // NOLINT: a moved-from text is empty
  // a and c hold the block here; a takes a new one, so the old count falls from 2 to 1.
  a = "other";
  EXPECT_EQ(a, "other");
  EXPECT_EQ(c, "01HG1000000000000000000000");
  // c is the only holder: the temporary inside the assignment raises the count to 2, then drops it
  // back to 1, so the block is not freed midway.
  c = c;  // NOLINT: self-assignment keeps the text
  EXPECT_EQ(c, "01HG1000000000000000000000");
  const std::string s = c;
  EXPECT_EQ(s, "01HG1000000000000000000000");
  EXPECT_EQ("x" + c, "x01HG1000000000000000000000");
}

// Copies made and dropped on other threads while the first holder keeps
// reading: the block stays whole until its last holder lets go.
TEST(SharedText, CopiesMayBeDroppedOnAnyThread) {
  const SharedText origin(std::string(64, 'q'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([origin] {
      for (int i = 0; i < 20000; ++i) {
        SharedText copy = origin;
        if (copy.size() != 64 || copy.view().front() != 'q') std::abort();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(origin.view(), std::string(64, 'q'));
}

TEST(TextPool, EqualTextsEndUpInOneBlock) {
  base::TextPool pool;
  std::vector<SharedText> texts = {"a", "b", "a", "", "b", "a", "c"};
  // Shares the blocks of `texts` as first made, so the later comparison must match by bytes where
  // the pool has swapped a block.
  const std::vector<SharedText> before = texts;
  for (auto& t : texts) pool.share(t);
  EXPECT_EQ(texts, before);  // the same values
  EXPECT_TRUE(texts[0].same_block(texts[2]));
  EXPECT_TRUE(texts[0].same_block(texts[5]));
  EXPECT_TRUE(texts[1].same_block(texts[4]));
  EXPECT_FALSE(texts[0].same_block(texts[1]));
  EXPECT_TRUE(texts[3].empty());
  EXPECT_EQ(pool.size(), 3u);  // the empty text is not kept
}

}  // namespace
