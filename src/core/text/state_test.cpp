// The pending-send registry, the typing throttle and the upload progress
// throttle on their own, with instants given by the test.
#include "core/text/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/testing/run.hpp"
#include "core/text/upload.hpp"

namespace brindle_case_core_text_state_test {
namespace {

using namespace core::text;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Instant = core::sync::Clock::time_point;

const Instant kT0 = Instant{} + 1h;

// Whether the guard's cancel has come, looked at without waiting: the wait
// races a timer that has already expired.
bool cancelled_now(asio::io_context& io, PendingSendGuard& g) {
  using namespace asio::experimental::awaitable_operators;
  auto look = [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(io, 0s);
    auto r = co_await (g.cancelled() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  };
  return core::testing::run_on(io, look());
}

TEST(PendingSends, CancelReachesTheRegisteredSendOnly) {
  asio::io_context io;
  TextState s;
  auto a = s.register_pending_send("n1");
  auto b = s.register_pending_send("n2");
  EXPECT_EQ(s.pending_count(), 2u);
  EXPECT_FALSE(s.cancel_pending_send("n3"));
  EXPECT_FALSE(s.cancel_pending_send("N1"));  // exact text
  EXPECT_TRUE(s.cancel_pending_send("n1"));
  EXPECT_TRUE(cancelled_now(io, a));
  EXPECT_FALSE(cancelled_now(io, b));
  // The entry stays until its send lets go of it.
  EXPECT_TRUE(s.cancel_pending_send("n1"));
  a.release();
  EXPECT_FALSE(s.cancel_pending_send("n1"));
  EXPECT_EQ(s.pending_count(), 1u);
}

TEST(PendingSends, NumbersGrowWithEveryRegistration) {
  TextState s;
  auto a = s.register_pending_send(std::nullopt);
  auto b = s.register_pending_send("x");
  auto c = s.register_pending_send(std::nullopt);
  EXPECT_EQ(a.number(), 1u);
  EXPECT_EQ(b.number(), 2u);
  EXPECT_EQ(c.number(), 3u);
}

TEST(PendingSends, WithoutNonceNothingFindsIt) {
  asio::io_context io;
  TextState s;
  auto g = s.register_pending_send(std::nullopt);
  EXPECT_EQ(s.pending_count(), 0u);
  EXPECT_FALSE(s.cancel_pending_send(""));
  EXPECT_FALSE(cancelled_now(io, g));  // a closed signal is no cancel
}

TEST(PendingSends, TheLaterOfTwoUnderOneNonceTakesTheEntry) {
  asio::io_context io;
  TextState s;
  auto earlier = s.register_pending_send("same");
  auto later = s.register_pending_send("same");
  EXPECT_EQ(s.pending_count(), 1u);
  // The earlier one's signal closed: that is no cancel.
  EXPECT_FALSE(cancelled_now(io, earlier));
  // Its release leaves the later entry alone.
  earlier.release();
  EXPECT_EQ(s.pending_count(), 1u);
  EXPECT_TRUE(s.cancel_pending_send("same"));
  EXPECT_TRUE(cancelled_now(io, later));
  EXPECT_FALSE(cancelled_now(io, earlier));
}

TEST(PendingSends, ADroppedGuardReleasesOnce) {
  TextState s;
  {
    auto g = s.register_pending_send("gone");
    auto moved = std::move(g);
    g.release();  // moved from: holds nothing
    EXPECT_EQ(s.pending_count(), 1u);
  }
  EXPECT_EQ(s.pending_count(), 0u);
}

TEST(Typing, OneNoticePerPairEveryThreeSeconds) {
  struct Step {
    std::string host, channel;
    std::chrono::milliseconds at;
    bool due;
  };
  const std::string h = "https://g1.localhost", c = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
  const std::vector<Step> steps = {
      {h, c, 0ms, true},
      {h, c, 1000ms, false},
      {h, c, 2999ms, false},    // whole seconds 2: not yet
      {h, c, 3000ms, true},     // three seconds after the first
      {h, c, 5900ms, false},    // 2.9 s after the last let through
      {"https://G1.localhost", c, 5900ms, true},  // another spelling, another pair
      {h, "01HZX3K4M5N6P7Q8R9S0T1V2W4", 5900ms, true},
      {h, c, 6000ms, true},
  };
  TextState s;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.host + " " + step.channel + " at " + std::to_string(step.at.count()));
    EXPECT_EQ(s.typing_due(step.host, step.channel, kT0 + step.at), step.due);
  }
}

TEST(Typing, PrunesOnlyPastPairsOnceAboveTheLimit) {
  TextState s;
  for (std::size_t i = 0; i < kTypingPruneAbove; ++i) ASSERT_TRUE(s.typing_due("old", std::to_string(i), kT0));
  ASSERT_TRUE(s.typing_due("fresh", "a", kT0 + 2s));
  EXPECT_EQ(s.typing_count(), kTypingPruneAbove + 1);
  // A refusal prunes nothing.
  EXPECT_FALSE(s.typing_due("fresh", "a", kT0 + 3s));
  EXPECT_EQ(s.typing_count(), kTypingPruneAbove + 1);
  // Above the limit, a pair let through drops the pairs whose 3 s are over.
  EXPECT_TRUE(s.typing_due("new", "b", kT0 + 3s));
  EXPECT_EQ(s.typing_count(), 2u);  // "fresh" is 1 s old and stays, "new" joins
  EXPECT_FALSE(s.typing_due("fresh", "a", kT0 + 4s));
}

TEST(UploadThrottle, FirstThenQuarterSecondsThenOneFinal) {
  struct Step {
    std::uint64_t sent;
    std::chrono::milliseconds at;
    bool due;
  };
  const std::vector<Step> steps = {
      {0, 0ms, true},      {10, 100ms, false},  {20, 249ms, false}, {30, 250ms, true},
      {40, 499ms, false},  {50, 600ms, true},   {99, 601ms, false}, {100, 602ms, true},  // the total: at once
      {100, 1000ms, false},  // after the final one, nothing
  };
  UploadThrottle t;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.sent) + " at " + std::to_string(step.at.count()));
    EXPECT_EQ(upload_progress_due(t, step.sent, 100, kT0 + step.at), step.due);
  }
}

TEST(UploadThrottle, AnEmptyUploadGivesOneEvent) {
  UploadThrottle t;
  EXPECT_TRUE(upload_progress_due(t, 0, 0, kT0));
  EXPECT_FALSE(upload_progress_due(t, 0, 0, kT0 + 1s));
}

}  // namespace
}  // namespace brindle_case_core_text_state_test
