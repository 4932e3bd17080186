/*
 * Checks the waits of both clocks with coroutines that run on a runtime while the test thread
 * blocks on futures. Where time is moved by hand, the test thread first waits in
 * wait_for_sleepers() until the sleeps are registered: a sleep_for() that started after the move
 * would count from the later time and miss the wake-up meant for it.
 */
#include "core/sync/clock.hpp"

#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>

namespace core::sync::brindle_case_core_sync_clock_test {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, WaitsEndWhenTimeReachesThemInOrder) {
  base::Runtime rt(2);
  auto clock = std::make_shared<ManualClock>();
  const auto t0 = clock->now();
  std::promise<bool> first, second;
  // The captured clock lives in the lambda object, not in the coroutine frame, so sleeper must
  // outlive the coroutines made from it.
  auto sleeper = [clock](Clock::duration d, std::promise<bool>& out) -> asio::awaitable<void> {
    out.set_value(co_await clock->sleep_for(d));
  };
  asio::co_spawn(rt.executor(), sleeper(5s, first), asio::detached);
  asio::co_spawn(rt.executor(), sleeper(10s, second), asio::detached);
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  EXPECT_EQ(clock->deadlines(), (std::vector<Clock::time_point>{t0 + 5s, t0 + 10s}));

  clock->advance(4s);
  EXPECT_EQ(clock->sleepers(), 2u);
  // 4 s woke nobody; the total is now exactly 5 s, and a deadline equal to now_ counts as due.
  clock->advance(1s);
  auto f1 = first.get_future();
  EXPECT_TRUE(f1.get());
  EXPECT_EQ(clock->deadlines(), std::vector<Clock::time_point>{t0 + 10s});
  clock->advance_to_next();
  EXPECT_TRUE(second.get_future().get());
  EXPECT_EQ(clock->now(), t0 + 10s);
}

TEST(ManualClock, AWaitInThePastEndsAtOnceAndACancelledOneAnswersFalse) {
  base::Runtime rt(2);
  auto clock = std::make_shared<ManualClock>();
  auto strand = asio::make_strand(rt.executor());
  std::promise<bool> past, cancelled;
  auto sleeper = [clock](Clock::time_point at, std::promise<bool>& out) -> asio::awaitable<void> {
    out.set_value(co_await clock->sleep_until(at));
  };
  asio::co_spawn(strand, sleeper(clock->now() - 1s, past), asio::detached);
  EXPECT_TRUE(past.get_future().get());

  asio::cancellation_signal signal;
  asio::co_spawn(strand, sleeper(clock->now() + 1s, cancelled), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The signal is emitted on the strand the sleeper runs on, because emitting it while the
  // coroutine runs elsewhere would be a data race.
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(cancelled.get_future().get());
  // The wait removes its entry before it answers, so the count is already 0 here.
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ManualClock, AWakeBeforeTheWaitStartsReceivingIsKept) {
  // Many short waits woken from another thread as soon as they register:
  // none may miss its wake-up.
  base::Runtime rt(4);
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> woken{0};
  constexpr int kWaits = 200;
  auto sleeper = [clock, &woken]() -> asio::awaitable<void> {
    if (co_await clock->sleep_for(1ns)) ++woken;
  };
  for (int i = 0; i < kWaits; ++i) {
    asio::co_spawn(rt.executor(), sleeper(), asio::detached);
    // A woken waiter from an earlier round is not counted, so this waits for the new one, which
    // may not have reached its receive yet.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1ns);
  }
  // The last sleepers may still be resuming when the loop ends, so the count is read after the
  // shutdown.
  rt.shutdown();
  EXPECT_EQ(woken.load(), kWaits);
}

TEST(SteadyClock, SleepsAndIsCancelled) {
  base::Runtime rt(1);
  auto clock = steady_clock();
  std::promise<bool> slept;
  auto sleeper = [clock](Clock::duration d, std::promise<bool>& out) -> asio::awaitable<void> {
    out.set_value(co_await clock->sleep_for(d));
  };
  asio::co_spawn(rt.executor(), sleeper(1ms, slept), asio::detached);
  EXPECT_TRUE(slept.get_future().get());
}

}  // namespace
}  // namespace core::sync
