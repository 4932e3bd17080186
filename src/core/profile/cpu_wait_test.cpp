#include "core/profile/cpu_wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace core::profile::brindle_case_core_profile_cpu_wait_test {
namespace {

using namespace std::chrono_literals;

TEST(CpuWait, ReadsTheWaitFromASchedstatLine) {
  struct Case {
    std::string_view text;
    std::optional<RunWait> want;
  };
  const Case cases[] = {
      {"188603 143540 2\n", RunWait{143540, 2}},
      {"188603 143540 2", RunWait{143540, 2}},
      {"0 0 0\n", RunWait{0, 0}},
      // Past 32 bits: a wait of more than 4.3 s.
      {"99000000000 7300000000 51234\n", RunWait{7300000000ull, 51234}},
      {"18446744073709551615 18446744073709551615 18446744073709551615\n",
       RunWait{18446744073709551615ull, 18446744073709551615ull}},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"188603\n", std::nullopt},
      {"188603 143540\n", std::nullopt},
      {"188603 143540 \n", std::nullopt},
      {"188603  143540 2\n", std::nullopt},
      {"188603 143540 2 7\n", std::nullopt},  // not the format this reads
      {"-1 143540 2\n", std::nullopt},
      {"188603 -143540 2\n", std::nullopt},
      {"188603 x 2\n", std::nullopt},
      {"188603 184467440737095516160 2\n", std::nullopt},  // out of range
  };
  for (const auto& c : cases) {
    const auto got = parse_run_wait(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_EQ(got->wait_ns, c.want->wait_ns) << '"' << c.text << '"';
      EXPECT_EQ(got->turns, c.want->turns) << '"' << c.text << '"';
    }
  }
}

TEST(CpuWait, ContendedOnlyWhenPutAsideForOthers) {
  struct Case {
    RunWait before, after;
    std::chrono::nanoseconds elapsed;
    bool want;
  };
  const Case cases[] = {
      // Running on, or woken now and then on an idle processor.
      {{1'000'000, 10}, {1'000'000, 10}, 5ms, false},
      {{1'000'000, 10}, {1'020'000, 14}, 5ms, false},
      // A thread that sleeps and wakes for every statement in a virtual
      // machine: 200 wake-ups of 5 us, a fifth of the time, and no one else
      // wants its core.
      {{1'000'000, 10}, {2'000'000, 210}, 5ms, false},
      // Put aside for another thread's turn: a slice or more.
      {{1'000'000, 10}, {1'250'000, 11}, 1ms, true},
      {{1'000'000, 10}, {5'000'000, 12}, 5ms, true},
      {{1'000'000, 10}, {5'000'000, 12}, 10ms, true},
      // Short turns beside a CPU hog: 23 waits of 38 us.
      {{1'000'000, 10}, {1'875'000, 33}, 2ms, true},
      // The same among many quick wake-ups.
      {{1'000'000, 10}, {5'000'000, 60}, 10ms, true},
      // A slice at once after a gap in a wait.
      {{1'000'000, 10}, {5'000'000, 11}, 60us, true},
      // One slice over a long while, most of which the thread ran or slept: no.
      {{1'000'000, 10}, {5'000'000, 11}, 1s, false},
      {{1'000'000, 10}, {201'000'000, 200}, 1s, true},
      // Counters that went back (another thread's file, a reset) are no growth.
      {{5'000'000, 10}, {1'000'000, 12}, 5ms, false},
      {{18446744073709551615ull, 10}, {0, 12}, 5ms, false},
      {{1'000'000, 12}, {5'000'000, 10}, 5ms, true},
      {{1'000'000, 10}, {5'000'000, 11}, 0ns, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cores_contended(c.before, c.after, c.elapsed), c.want)
        << c.before.wait_ns << "/" << c.before.turns << " -> " << c.after.wait_ns << "/" << c.after.turns << " over "
        << c.elapsed.count() << " ns";
}

TEST(CpuWait, AGapWasAWaitWhenTheWaitGrewByAboutAsMuch) {
  struct Case {
    RunWait before, after;
    std::chrono::nanoseconds gap;
    bool want;
  };
  const Case cases[] = {
      // The host took the virtual processor: the thread's wait did not grow.
      {{1'000'000, 10}, {1'000'000, 11}, 300us, false},
      {{1'000'000, 10}, {1'010'000, 12}, 300us, false},
      // Another thread's turn: it waited all of the gap, or most of it.
      {{1'000'000, 10}, {1'300'000, 11}, 300us, true},
      {{1'000'000, 10}, {1'200'000, 11}, 300us, true},
      // Wake-ups on idle processors since the last look, 5 to 10 us each,
      // then a gap the host took.
      {{1'000'000, 10}, {1'400'000, 90}, 60us, false},
      {{1'000'000, 10}, {1'200'000, 38}, 30us, false},
      // A thread with short turns beside a CPU hog, 37 us a turn, the last
      // of those waits the gap.
      {{1'000'000, 10}, {1'850'000, 33}, 26us, true},
      // A few wake-ups, then another thread's whole slice.
      {{1'000'000, 10}, {3'900'000, 14}, 2800us, true},
      // Counters that went back are no growth.
      {{5'000'000, 10}, {1'000'000, 11}, 300us, false},
      {{1'000'000, 10}, {1'300'000, 11}, 0ns, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gap_was_wait(c.before, c.after, c.gap), c.want)
        << c.before.wait_ns << " -> " << c.after.wait_ns << " in a gap of " << c.gap.count() << " ns";
}

// The hold grows while the cores are wanted again as soon as it ends, and is
// short again after a calm spell, so an idle machine is not kept on sleeping
// waits by a busy spell long past.
TEST(CpuWait, HoldGrowsOnRelapsesAndShrinksAfterACalmSpell) {
  using Clock = BusyHold::Clock;
  const auto t0 = Clock::time_point(std::chrono::hours(1));
  BusyHold h;
  EXPECT_FALSE(h.holds(t0));
  struct Step {
    std::chrono::milliseconds mark_at;
    std::chrono::milliseconds held_until;  // the first moment it no longer holds
  };
  const Step steps[] = {
      {0ms, 10ms},       // first: the shortest hold
      {5ms, 15ms},       // again while held: longer by as much, no more
      {20ms, 60ms},      // soon after the end: four times as long
      {65ms, 225ms},     //
      {230ms, 870ms},    //
      {880ms, 2880ms},   // up to the longest
      {2890ms, 4890ms},  // and no more
      {5000ms, 5010ms},  // after a calm spell: the shortest again
      {5020ms, 5060ms},  // and growing again from there
  };
  for (const auto& s : steps) {
    h.mark(t0 + s.mark_at);
    EXPECT_TRUE(h.holds(t0 + s.held_until - 1ns)) << s.mark_at.count();
    EXPECT_FALSE(h.holds(t0 + s.held_until)) << s.mark_at.count();
  }
}

#if defined(__linux__)
// Each thread reads its own wait: the figure its file gives, and never one
// that goes back while it runs on.
TEST(CpuWait, EachThreadReadsItsOwnFile) {
  auto read_file = [] {
    std::ifstream in("/proc/thread-self/schedstat");
    std::stringstream s;
    s << in.rdbuf();
    return parse_run_wait(s.str());
  };
  if (!read_file()) GTEST_SKIP() << "this kernel does not tell a thread's wait";
  auto check = [&] {
    const auto first = own_run_wait();
    ASSERT_TRUE(first.has_value());
    const auto file = read_file();
    const auto second = own_run_wait();
    ASSERT_TRUE(file && second);
    EXPECT_LE(first->wait_ns, file->wait_ns);
    EXPECT_LE(file->wait_ns, second->wait_ns);
    EXPECT_LE(first->turns, file->turns);
  };
  check();
  // Another thread's first read opens its own file, not this thread's.
  std::optional<RunWait> there, file_there;
  std::thread t([&] {
    there = own_run_wait();
    file_there = read_file();
  });
  t.join();
  ASSERT_TRUE(there && file_there);
  EXPECT_LE(there->turns, file_there->turns);
  check();
}
#endif

}  // namespace
}  // namespace core::profile::brindle_case_core_profile_cpu_wait_test
