#include "base/shared_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// Each change to a copy of a shared list: the original stays as it was, the
// copy reads as the same change made to a vector, and every item of a chunk
// the change did not reach is still the original's very object.
TEST(SharedList, EachChangeUnsharesOnlyWhatItReaches) {
  const auto is = [](std::string t) { return [t](const std::string& s) { return s == t; }; };
  struct Case {
    std::string name;
    std::function<void(List&)> change;
    std::function<void(std::vector<std::string>&)> expect;
    std::vector<int> touched;  // indexes (of the original) whose chunk was copied or dropped
  };
  const std::vector<Case> cases = {
      {"replace_first in the middle chunk", [&](List& l) { EXPECT_TRUE(l.replace_first(is("n5"), std::string("five"))); },
       [](auto& v) { v[5] = "five"; }, {4, 5, 6, 7}},
      {"replace_first with none to replace", [&](List& l) { EXPECT_FALSE(l.replace_first(is("zz"), std::string("x"))); },
       [](auto&) {}, {}},
      {"find_mut in the last chunk", [&](List& l) { *l.find_mut(is("n9")) = "nine"; }, [](auto& v) { v[9] = "nine"; },
       {8, 9}},
      {"push_back onto a part-filled chunk", [](List& l) { l.push_back("p"); }, [](auto& v) { v.push_back("p"); },
       {8, 9}},
      {"erase_first empties no chunk", [&](List& l) { EXPECT_TRUE(l.erase_first(is("n1"))); },
       [](auto& v) { v.erase(v.begin() + 1); }, {0, 1, 2, 3}},
      {"erase_if empties the middle chunk",
       [](List& l) { l.erase_if([](const std::string& s) { return s >= "n4" && s <= "n7"; }); },
       [](auto& v) { v.erase(v.begin() + 4, v.begin() + 8); }, {4, 5, 6, 7}},
      {"erase_at the last item", [](List& l) { l.erase_at(9); }, [](auto& v) { v.pop_back(); }, {8, 9}},
      {"back_mut", [](List& l) { l.back_mut() = "last"; }, [](auto& v) { v.back() = "last"; }, {8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const List original(names(10));  // chunks n0-3, n4-7, n8-9
    List copy = original;
    c.change(copy);
    std::vector<std::string> expect = names(10);
    c.expect(expect);
    EXPECT_TRUE(copy == expect);
    EXPECT_EQ(copy.size(), expect.size());
    EXPECT_EQ(original.to_vector(), names(10));
    EXPECT_EQ(copy.same_as(original), c.touched.empty());
    for (int i = 0; i < 10; ++i) {
      if (std::find(c.touched.begin(), c.touched.end(), i) != c.touched.end()) continue;
      const std::string* mine = copy.find_if(is("n" + std::to_string(i)));
      ASSERT_NE(mine, nullptr) << i;
      EXPECT_EQ(mine, &original[static_cast<std::size_t>(i)]) << i;
    }
  }
}

// replace_first on a shared chunk builds the copy with the new item in its
// place: the item it replaces is never copied, and a moved-in item is moved.
TEST(SharedList, ReplaceFirstNeverCopiesTheItemItReplaces) {
  struct Probe {
    std::string text;
    int* copies;
    Probe(std::string t, int* c) : text(std::move(t)), copies(c) {}
    Probe(const Probe& o) : text(o.text), copies(o.copies) { ++*copies; }
    Probe(Probe&&) noexcept = default;
    Probe& operator=(const Probe& o) {
      text = o.text;
      ++*copies;
      return *this;
    }
    Probe& operator=(Probe&&) noexcept = default;
  };
  int copies = 0;
  std::vector<Probe> items;
  for (int i = 0; i < 6; ++i) items.emplace_back("p" + std::to_string(i), &copies);
  const base::SharedList<Probe, 3> original(std::move(items));
  base::SharedList<Probe, 3> copy = original;
  copies = 0;
  const auto is4 = [](const Probe& p) { return p.text == "p4"; };
  EXPECT_TRUE(copy.replace_first(is4, Probe("four", &copies)));
  EXPECT_EQ(copies, 2);  // p3 and p5, the chunk's other items
  EXPECT_EQ(copy[4].text, "four");
  EXPECT_EQ(original[4].text, "p4");
  EXPECT_EQ(&std::as_const(copy)[0], &original[0]);

  copies = 0;  // the chunk is the copy's own now: changed in place
  const Probe* at = &std::as_const(copy)[4];
  EXPECT_TRUE(copy.replace_first([](const Probe& p) { return p.text == "four"; }, Probe("4", &copies)));
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(&std::as_const(copy)[4], at);
  EXPECT_EQ(copy[4].text, "4");
}

// A list grown one item at a time, copied at every size: each copy keeps
// what it held while the list grows past it (its spine growing in place or
// anew), and the copies share every full chunk with the list.
TEST(SharedList, CopiesTakenWhileGrowingKeepTheirItems) {
  List list;
  std::vector<List> copies;
  for (int i = 0; i < 40; ++i) {
    copies.push_back(list);
    list.push_back("g" + std::to_string(i));
  }
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    const List& c = copies[static_cast<std::size_t>(n)];
    ASSERT_EQ(c.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(c[static_cast<std::size_t>(i)], "g" + std::to_string(i));
    if (n >= 4) {
      EXPECT_EQ(&c[0], &std::as_const(list)[0]);
    }
  }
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
