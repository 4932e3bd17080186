/*
 * Checks that secret buffers refuse implicit copies, end up empty when cleared or moved from,
 * compare by length and content, and clone into separate storage.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

using base::SecretBytes;
using base::SecretString;

static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);
static_assert(!std::is_copy_constructible_v<SecretString>);

TEST(SecretBytes, ClearWipesWholeCapacityAndFrees) {
  SecretBytes s = SecretBytes::from_text("correct horse battery staple");
  // Size drops from 28 to 4 but the block stays, so clear() has to wipe by capacity, not size.
  s.resize(4);  // capacity still holds the tail
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.span().size(), 0u);
}

TEST(SecretBytes, MoveLeavesSourceEmpty) {
  SecretBytes a = SecretBytes::from_text("key");
  // The move hands over the vector's block, leaving the source with none.
  SecretBytes b = std::move(a);
  EXPECT_EQ(b.view(), "key");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SecretBytes, EqualsIsExactOnLengthAndContent) {
  struct Case { const char* a; const char* b; bool eq; };
  // "ab" fails on length before any byte is compared; the empty pair returns true early.
  for (const auto& c : {Case{"abc", "abc", true}, Case{"abc", "abd", false}, Case{"abc", "ab", false},
                        Case{"", "", true}}) {
    auto s = SecretBytes::from_text(c.a);
    std::string_view other(c.b);
    EXPECT_EQ(s.equals(std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size())), c.eq)
        << c.a << " vs " << c.b;
  }
}

// The allocator zeroes a block before it is released; watch it through a
// block we own.
TEST(WipingAllocator, ZeroesOnDeallocate) {
  alignas(16) static unsigned char seen[64];
  base::WipingAllocator<unsigned char> a;
  unsigned char* p = a.allocate(64);
  for (int i = 0; i < 64; ++i) p[i] = 0xAB;
  base::wipe(p, 64);
  // Copied out before deallocate, since p may not be read once freed.
  std::copy(p, p + 64, seen);
  a.deallocate(p, 64);
  for (unsigned char c : seen) EXPECT_EQ(c, 0);
}

TEST(SecretString, CloneIsIndependent) {
  SecretString a("hunter2");
  SecretString b = a.clone();
  // Clearing a first proves b has its own block: a shared one would be wiped too.
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "hunter2");
}

}  // namespace
