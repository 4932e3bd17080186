/*
 * Tests the asynchronous mutex and the once cell in two styles. With an io_context the test thread
 * runs the coroutines itself: poll() drives them until none can go on, so queue lengths and orders
 * are exact at that point. With a runtime the coroutines contend on several threads, and the
 * checks are on totals that hold for whatever order they ran in. Coroutines refer to locals of the
 * test, so the multi-threaded tests collect their futures before those locals go.
 */
#include "core/sync/mutex.hpp"
#include "core/sync/once.hpp"

#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace core::sync::brindle_case_core_sync_mutex_test {
namespace {

using namespace std::chrono_literals;

// Resumes through the executor's queue, which gives other ready coroutines a turn while the caller
// keeps what it holds.
asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

TEST(AsyncMutex, WaitersAreServedInTheOrderTheyAsked) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) {
    auto task = [&m, &order, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
      co_await yield_once();  // held across a suspension
    };
    // The lambda itself is passed, not the awaitable it returns: co_spawn keeps a copy, so the
    // captured i outlives this loop round.
    asio::co_spawn(io, task, asio::detached);
  }
  io.poll();
  EXPECT_EQ(m.waiting(), 5u);
  EXPECT_FALSE(m.try_lock()) << "a held lock with waiters is not free";
  // This only posts the grant to waiter 0. Each later grant comes when the previous holder's guard
  // is destroyed at the end of its coroutine.
  first->unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndOthersStillGetTheLock) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<std::string> log;
  auto held = m.try_lock();
  asio::cancellation_signal cancel_b;
  // The name is a parameter and so is kept in the coroutine frame, while the captures stay in this
  // lambda object, which must outlive the waits.
  auto waiter = [&m, &log](std::string name) -> asio::awaitable<void> {
    try {
      auto g = co_await m.lock();
      log.push_back(name + " locked");
    } catch (const boost::system::system_error& e) {
      log.push_back(name + (e.code() == asio::error::operation_aborted ? " cancelled" : " failed"));
    }
  };
  asio::co_spawn(io, waiter("a"), asio::detached);
  asio::co_spawn(io, waiter("b"), asio::bind_cancellation_slot(cancel_b.slot(), asio::detached));
  asio::co_spawn(io, waiter("c"), asio::detached);
  io.poll();
  ASSERT_EQ(m.waiting(), 3u);
  cancel_b.emit(asio::cancellation_type::terminal);
  // Delivers the abort to b while the lock is still held, so its entry comes first in the log. The
  // unlock below then serves a, and a's guard passes the lock on to c.
  io.poll();
  EXPECT_EQ(m.waiting(), 2u);
  held->unlock();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"b cancelled", "a locked", "c locked"}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TimeoutThroughAwaitableOperatorsReleasesNothingItDidNotGet) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  bool timed_out = false;
  auto task = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    auto lock = m.lock();
    auto wait = t.async_wait(asio::use_awaitable);
    // The operator runs both waits, cancels the loser and waits for it to end. The lock is held
    // throughout, so the timer wins with index 1; if the cancelled lock wait stayed in the queue,
    // io.run() would not return.
    auto r = co_await (std::move(lock) || std::move(wait));
    timed_out = r.index() == 1;
  };
  asio::co_spawn(io, task, asio::detached);
  io.run();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(m.waiting(), 0u);
  EXPECT_TRUE(m.is_locked()) << "still held by the first owner";
  held->unlock();
  EXPECT_FALSE(m.is_locked());
}

struct Leave {
  std::atomic<int>& inside;
  ~Leave() { inside.fetch_sub(1); }
};

TEST(AsyncMutex, ExclusiveUnderContentionWithCancellationsOnManyThreads) {
  base::Runtime rt(4);
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> locked{0};
  std::atomic<int> cancelled{0};
  long counter = 0;  // guarded by m only
  constexpr int kTasks = 200;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  // A signal can be neither copied nor moved, so the vector holds pointers.
  for (int i = 0; i < kTasks; ++i) signals.push_back(std::make_unique<asio::cancellation_signal>());
  std::vector<std::future<void>> done;
  // Asio's cancellation signals are not thread-safe: each task runs on its own
  // strand, and its signal is emitted there.
  std::vector<asio::strand<asio::any_io_executor>> strands;
  for (int i = 0; i < kTasks; ++i) strands.push_back(asio::make_strand(rt.executor()));
  for (int i = 0; i < kTasks; ++i) {
    auto task = [&]() -> asio::awaitable<void> {
      // Each round ends in either locked or cancelled, which gives 200 * 20 = 4000 in total. A
      // cancelled coroutine stays cancelled, so its remaining rounds throw at their next co_await
      // and are counted too.
      for (int round = 0; round < 20; ++round) {
        try {
          auto g = co_await m.lock();
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          // Declared after g and so destroyed before it: inside drops while the lock is still
          // held. The other way round, the next holder could see 1 and report a false overlap.
          Leave leave{inside};
          // Rounds 0, 3, ... 18 hold the lock across a suspension. A throw here skips both
          // increments below, so counter and locked stay equal, and unwinding frees the lock.
          if (round % 3 == 0) co_await yield_once();  // may throw once cancelled
          ++counter;
          locked.fetch_add(1);
        } catch (const boost::system::system_error&) {
          cancelled.fetch_add(1);
        }
      }
    };
    // Every fifth task's waits are cancelled from another thread while it runs.
    done.push_back(asio::co_spawn(strands[i], task,
                                  asio::bind_cancellation_slot(signals[i]->slot(), asio::use_future)));
  }
  for (int i = 0; i < kTasks; i += 5) {
    auto& sig = *signals[i];
    asio::post(strands[i], [&sig] { sig.emit(asio::cancellation_type::terminal); });
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, locked.load());
  EXPECT_EQ(locked.load() + cancelled.load(), kTasks * 20);
  EXPECT_FALSE(m.is_locked()) << "no grant was lost to a cancellation";
  EXPECT_EQ(m.waiting(), 0u);
}

TEST(AsyncMutex, GrantWhoseContextIsGoneReleasesTheLock) {
  AsyncMutex m;
  auto held = m.try_lock();
  {
    asio::io_context io;
    auto task = [&m]() -> asio::awaitable<void> { auto g = co_await m.lock(); };
    asio::co_spawn(io, task, asio::detached);
    io.poll();
    ASSERT_EQ(m.waiting(), 1u);
    held->unlock();  // the grant is posted to io, which is destroyed unrun
  }
  // Destroying io destroyed the posted completion together with the Guard in it, and with no
  // waiter left that release set the mutex free.
  EXPECT_FALSE(m.is_locked());
}

// ---------------------------------------------------------------------------

TEST(AsyncOnceCell, OneRunnerAndEveryCallerSeesItsValue) {
  base::Runtime rt(4);
  AsyncOnceCell<std::string> cell;
  std::atomic<int> runs{0};
  std::vector<std::future<std::string>> got;
  for (int i = 0; i < 64; ++i) {
    auto task = [&]() -> asio::awaitable<std::string> {
      auto init = [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
        runs.fetch_add(1);
        // The suspension keeps the run open, so that other callers can arrive while it is still
        // going on.
        co_await yield_once();
        co_return std::string("store");
      };
      auto r = co_await cell.get_or_try_init(init);
      // An error text would come out as the result too and fail the comparison with "store" below.
      co_return r ? r->get() : r.error();
    };
    got.push_back(asio::co_spawn(rt.executor(), task, asio::use_future));
  }
  for (auto& f : got) EXPECT_EQ(f.get(), "store");
  EXPECT_EQ(runs.load(), 1);
  ASSERT_TRUE(cell.get());
  EXPECT_EQ(*cell.get(), "store");
  EXPECT_FALSE(cell.set("other"));
}

TEST(AsyncOnceCell, AFailureIsNotKeptAndTheNextCallerRetries) {
  base::Runtime rt(4);
  AsyncOnceCell<int> cell;
  std::atomic<int> runs{0};
  // The first two runs fail; whoever waits next runs again.
  auto init = [&]() -> asio::awaitable<std::expected<int, std::string>> {
    // Numbers the runs: 0 and 1 fail, and run 2 gives 42.
    const int n = runs.fetch_add(1);
    co_await yield_once();
    if (n < 2) co_return std::unexpected("run " + std::to_string(n) + " failed");
    co_return 42;
  };
  std::vector<std::future<std::string>> got;
  for (int i = 0; i < 32; ++i) {
    auto task = [&]() -> asio::awaitable<std::string> {
      auto r = co_await cell.get_or_try_init(init);
      co_return r ? std::to_string(r->get()) : r.error();
    };
    got.push_back(asio::co_spawn(rt.executor(), task, asio::use_future));
  }
  int failures = 0, values = 0;
  for (auto& f : got) {
    const auto s = f.get();
    if (s == "42") ++values;
    else ++failures;
  }
  // A failed run costs only its own caller: 2 of the 32 get an error, and the other 30, the third
  // runner among them, get 42.
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(values, 30);
}

TEST(AsyncOnceCell, ACancelledRunnerLetsTheNextOneRun) {
  asio::io_context io;
  AsyncOnceCell<Done> cell;
  asio::cancellation_signal cancel_first;
  int runs = 0;
  bool second_done = false;
  auto slow = [&]() -> asio::awaitable<std::expected<Done, std::string>> {
    ++runs;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    // The hour does not pass in the test. Cancellation makes this wait throw, so the line after it
    // is not reached.
    co_await t.async_wait(asio::use_awaitable);
    co_return Done{};
  };
  auto quick = [&]() -> asio::awaitable<std::expected<Done, std::string>> {
    ++runs;
    co_return Done{};
  };
  // The abort leaves this coroutine as an exception, which the detached completion discards.
  auto first = [&]() -> asio::awaitable<void> { (void)co_await cell.get_or_try_init(slow); };
  auto second = [&]() -> asio::awaitable<void> {
    auto r = co_await cell.get_or_try_init(quick);
    second_done = r.has_value();
  };
  asio::co_spawn(io, first, asio::bind_cancellation_slot(cancel_first.slot(), asio::detached));
  asio::co_spawn(io, second, asio::detached);
  // The first caller is now suspended in its timer and the second has not finished, so the cell is
  // still empty.
  io.poll();
  EXPECT_FALSE(cell.is_set());
  cancel_first.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(second_done);
  // One run of slow, which was cancelled, and one of quick, which filled the cell.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(cell.is_set());
}

}  // namespace
}  // namespace core::sync
