#include "base/shared_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using List = base::SharedList<std::string, 4>;

std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("n" + std::to_string(i));
  return out;
}

TEST(SharedList, HoldsItsItemsInOrderAcrossChunks) {
  for (int n : {0, 1, 3, 4, 5, 8, 9, 17}) {
    SCOPED_TRACE(n);
    List list(names(n));
    EXPECT_EQ(list.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(list.to_vector(), names(n));
    EXPECT_TRUE(list == names(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(std::as_const(list)[i], "n" + std::to_string(i));
    if (n) {
      EXPECT_EQ(list.front(), "n0");
      EXPECT_EQ(list.back(), "n" + std::to_string(n - 1));
    }
  }
}

TEST(SharedList, PushBackFillsChunksAndMatchesAVector) {
  List list;
  std::vector<std::string> plain;
  for (int i = 0; i < 11; ++i) {
    list.push_back("p" + std::to_string(i));
    plain.push_back("p" + std::to_string(i));
    ASSERT_TRUE(list == plain);
  }
}

// A change to a copy leaves the original as it was and shares every chunk
// the change did not reach.
TEST(SharedList, AChangeCopiesOnlyTheChunkItTouches) {
  const List original(names(12));  // chunks of n0-3, n4-7, n8-11
  List copy = original;
  EXPECT_TRUE(copy.same_as(original));

  *copy.find_mut([](const std::string& s) { return s == "n5"; }) = "five";
  EXPECT_EQ(original.to_vector(), names(12));
  EXPECT_EQ(copy[5], "five");
  EXPECT_FALSE(copy.same_as(original));

  // Chunks 0 and 2 are still the original's: a second copy of each half
  // compares equal element-wise and the first chunk's item is the same object.
  EXPECT_EQ(&std::as_const(copy)[0], &original[0]);
  EXPECT_EQ(&std::as_const(copy)[11], &original[11]);
  EXPECT_NE(&std::as_const(copy)[4], &original[4]);
}

TEST(SharedList, AnUnsharedListChangesInPlace) {
  List list(names(6));
  const std::string* before = &std::as_const(list)[1];
  *list.find_mut([](const std::string& s) { return s == "n1"; }) = "one";
  EXPECT_EQ(&std::as_const(list)[1], before);
  EXPECT_EQ(list[1], "one");
}

TEST(SharedList, EraseKeepsOrderAndTheOtherChunksShared) {
  struct Case {
    std::string name;
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      {"one in the middle", {"n5"}},
      {"a whole chunk", {"n4", "n5", "n6", "n7"}},
      {"the first and the last", {"n0", "n11"}},
      {"all", names(12)},
      {"none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const List original(names(12));
    List copy = original;
    auto gone = [&](const std::string& s) { return std::find(c.gone.begin(), c.gone.end(), s) != c.gone.end(); };
    EXPECT_EQ(copy.erase_if(gone), c.gone.size());
    std::vector<std::string> expect = names(12);
    std::erase_if(expect, gone);
    EXPECT_TRUE(copy == expect);
    EXPECT_EQ(copy.size(), expect.size());
    EXPECT_EQ(original.to_vector(), names(12));
    // The last chunk holds n8-n11; untouched unless the case removed from it.
    if (!gone("n8") && !gone("n9") && !gone("n10") && !gone("n11")) {
      EXPECT_EQ(&copy.back(), &original.back());
    }
  }
}

TEST(SharedList, EraseFirstRemovesOneItem) {
  List list({"a", "b", "a", "c"});
  EXPECT_TRUE(list.erase_first([](const std::string& s) { return s == "a"; }));
  EXPECT_TRUE(list == std::vector<std::string>({"b", "a", "c"}));
  EXPECT_FALSE(list.erase_first([](const std::string& s) { return s == "z"; }));
}

TEST(SharedList, AnEmptiedChunkGoesAndTheListStillIndexes) {
  List list(names(9));
  list.erase_if([](const std::string& s) { return s >= "n4" && s <= "n7"; });
  EXPECT_TRUE(list == std::vector<std::string>({"n0", "n1", "n2", "n3", "n8"}));
  EXPECT_EQ(list[4], "n8");
  list.push_back("x");
  EXPECT_EQ(list.back(), "x");
  list.erase_at(0);
  EXPECT_EQ(list.front(), "n1");
}

TEST(SharedList, TakeMovesSoleChunksAndCopiesSharedOnes) {
  List held(names(8));
  List mine = held;
  *mine.find_mut([](const std::string& s) { return s == "n6"; }) = "six";  // the second chunk is mine now
  std::vector<std::string> out = std::move(mine).take();
  EXPECT_EQ(out, std::vector<std::string>({"n0", "n1", "n2", "n3", "n4", "n5", "six", "n7"}));
  EXPECT_TRUE(mine.empty());
  EXPECT_EQ(held.to_vector(), names(8));
}

TEST(SharedList, NonConstIndexUnsharesOnlyItsChunk) {
  const List original(names(8));
  List copy = original;
  copy[1] = "one";
  EXPECT_EQ(original[1], "n1");
  EXPECT_EQ(&std::as_const(copy)[7], &original[7]);
}

// Readers on other threads keep reading their copy while the owner changes
// its own list; every reader sees exactly the list it copied.
TEST(SharedList, ReadersOfACopyAreNotDisturbedByTheWriter) {
  List list(names(64));
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 4; ++r) {
    List snapshot = list;
    readers.emplace_back([snapshot = std::move(snapshot), expect = list.to_vector(), &bad] {
      for (int round = 0; round < 200; ++round)
        if (!(snapshot == expect)) ++bad;
    });
    for (int i = 0; i < 64; i += 3) list[i] = "w" + std::to_string(r);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// An item that counts the live ones and can be told to fail its next copies.
struct Counted {
  static inline int live = 0;
  static inline int copies_before_failure = -1;  // none fails when negative
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++live; }
  Counted(const Counted& o) : text(o.text) {
    if (copies_before_failure == 0) throw std::runtime_error("copy");
    if (copies_before_failure > 0) --copies_before_failure;
    ++live;
  }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
  friend bool operator==(const Counted& a, const Counted& b) { return a.text == b.text; }
};

// Every item made in a chunk is destroyed once, also when copying a shared
// chunk fails part-way: the list then holds what it held, beside its copy.
TEST(SharedList, ItemsAreDestroyedOnceAndAFailedCopyChangesNothing) {
  Counted::live = 0;
  {
    std::vector<Counted> items;
    for (int i = 0; i < 10; ++i) items.emplace_back("c" + std::to_string(i));
    const base::SharedList<Counted, 4> original(std::move(items));
    base::SharedList<Counted, 4> copy = original;
    const auto is = [](const char* t) { return [t](const Counted& c) { return c.text == t; }; };

    Counted::copies_before_failure = 2;  // the third item of the chunk fails
    EXPECT_THROW(copy.find_mut(is("c5")), std::runtime_error);
    Counted::copies_before_failure = -1;
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(&std::as_const(copy)[5], &original[5]);

    copy.find_mut(is("c5"))->text = "five";
    EXPECT_TRUE(copy.erase_if(is("c0")) == 1);
    copy.erase_at(0);
    copy.push_back(Counted("new"));
    EXPECT_EQ(copy.size(), 9u);
    EXPECT_EQ(copy[3].text, "five");
    EXPECT_EQ(copy.back().text, "new");
    EXPECT_EQ(original[5].text, "c5");
    EXPECT_EQ(original.size(), 10u);
  }
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
