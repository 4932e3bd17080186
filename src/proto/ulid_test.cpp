/*
 * Checks the text layout against known values, the rules of is_ulid, and the properties of freshly
 * generated values. Round trips tie to_text and from_text together, while the fixed texts catch an
 * error that both would share.
 */
#include "proto/ulid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>

namespace proto::ulid {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Ulid, Text) {
  const std::pair<Ulid, const char*> cases[] = {
      {Ulid(0, 0), "00000000000000000000000000"},
      {Ulid(kMax, kMax), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {Ulid(1000ull << 16, 0), "00000000Z80000000000000000"},
      // The 14th character takes the lowest bit of the high half and the
      // top four of the low half.
      {Ulid(1, 0), "0000000000000G000000000000"},
      {Ulid(0, 0xF000000000000000ull), "0000000000000F000000000000"},
      {Ulid(0, 1), "00000000000000000000000001"},
  };
  for (const auto& [u, text] : cases) {
    EXPECT_EQ(u.to_text(), text);
    auto back = Ulid::from_text(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, u) << text;
  }
}

TEST(Ulid, DecodesTheTime) {
  // The well-known example ULID: its first 10
  // characters encode 1469922850259 ms (2016-07-30T23:54:10.259Z).
  auto u = Ulid::from_text("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->time_ms(), 1469922850259ull);
  EXPECT_EQ(u->to_text(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  // Z stands for 31 in the alphabet, so characters nine and ten give 31 * 32 + 8 = 1000 ms.
  EXPECT_EQ(Ulid::from_text("00000000Z80000000000000000")->time_ms(), 1000u);
  EXPECT_EQ(Ulid::from_text("7ZZZZZZZZZZZZZZZZZZZZZZZZZ")->time_ms(), (1ull << 48) - 1);
}

// is_ulid and from_text must agree on each row. The refused ones cover lower case, wrong lengths,
// a first character above 7, which would need more than 128 bits, and characters outside the
// alphabet.
TEST(Ulid, IsUlid) {
  const std::pair<std::string, bool> cases[] = {
      {"00000000Z80000000000000000", true},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", true},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
      {"00000000z80000000000000000", false},
      {"01arz3ndektsv4rrffq69g5fav", false},
      {"0000000000000000000000000", false},
      {"000000000000000000000000000", false},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", false},
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", false},
      {"0000000000000000000000000I", false},
      {"0000000000000000000000000L", false},
      {"0000000000000000000000000O", false},
      {"0000000000000000000000000U", false},
      {"0000000000000000000000000-", false},
      {"000000000000000000000000\xC3\x89", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(is_ulid(text), ok) << text;
    EXPECT_EQ(Ulid::from_text(text).has_value(), ok) << text;
  }
}

TEST(Ulid, Generate) {
  using namespace std::chrono;
  auto ms = [] { return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()); };
  // The clock is read before and after the loop, so each generated time must lie between the two;
  // this holds as long as the system clock is not set back meanwhile.
  auto before = ms();
  std::set<Ulid> seen;
  for (int i = 0; i < 1000; ++i) {
    Ulid u = Ulid::generate();
    EXPECT_TRUE(is_ulid(u.to_text()));
    EXPECT_EQ(Ulid::from_text(u.to_text()), u);
    EXPECT_GE(u.time_ms(), before);
    seen.insert(u);
  }
  auto after = ms();
  for (const Ulid& u : seen) EXPECT_LE(u.time_ms(), after);
  // 80 random bits: a repeat here would mean the random part is not random.
  EXPECT_EQ(seen.size(), 1000u);
  Ulid a = Ulid::generate(), b = Ulid::generate();
  // The mask drops the time and leaves the 16 random bits of the high half, so two values cannot
  // differ here by their times alone.
  EXPECT_NE(std::pair(a.high() & 0xFFFF, a.low()), std::pair(b.high() & 0xFFFF, b.low()));
}

}  // namespace
}  // namespace proto::ulid
