#include "base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;

TEST(Runtime, RunBlockingReturnsValueOnCallerExecutor) {
  base::Runtime rt(2);
  auto fut = asio::co_spawn(
      rt.executor(),
      []() -> asio::awaitable<std::pair<int, bool>> {
        auto pool_thread = std::make_shared<std::thread::id>();
        auto job = [pool_thread] {
          *pool_thread = std::this_thread::get_id();
          return 41 + 1;
        };
        int v = co_await base::run_blocking(job);
        auto ex = co_await asio::this_coro::executor;
        // Resumed on the runtime, not on the blocking pool's thread.
        bool on_runtime = ex.target<asio::io_context::executor_type>() != nullptr &&
                          ex.target<asio::io_context::executor_type>()->running_in_this_thread() &&
                          *pool_thread != std::this_thread::get_id();
        co_return std::pair{v, on_runtime};
      },
      asio::use_future);
  auto [v, on_runtime] = fut.get();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(on_runtime);
}

TEST(Runtime, RunBlockingCarriesExceptionsAndVoid) {
  base::Runtime rt(1);
  auto fut = asio::co_spawn(
      rt.executor(),
      []() -> asio::awaitable<int> {
        int ran = 0;
        co_await base::run_blocking([&ran] { ran = 1; });
        try {
          co_await base::run_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          if (std::string_view(e.what()) == "boom") ran += 10;
        }
        co_return ran;
      },
      asio::use_future);
  EXPECT_EQ(fut.get(), 11);
}

// A named callable that owns state is copied once into the job and released
// exactly once, whatever the compiler does with temporaries.
TEST(Runtime, OwnedStateReleasedOnce) {
  base::Runtime rt(1);
  auto owned = std::make_shared<int>(7);
  auto fut = asio::co_spawn(
      rt.executor(),
      [owned]() -> asio::awaitable<int> {
        auto job = [owned] { return *owned; };
        int v = co_await base::run_blocking(job);
        co_return v;
      },
      asio::use_future);
  EXPECT_EQ(fut.get(), 7);
  rt.shutdown();
  EXPECT_EQ(owned.use_count(), 1);
}

// A context run by hand must not run dry while the job is on the pool.
TEST(Runtime, RunBlockingKeepsCallerContextBusy) {
  asio::io_context ctx;
  int got = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        got = co_await base::run_blocking([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return 5;
        });
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(got, 5);
}

// A runtime that goes while one of its tasks has a job out on the pool
// waits for the job: its answer comes back through the task's context.
TEST(Runtime, GoingWaitsForAJobStillOut) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    base::Runtime rt(1);
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          auto job = [&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
          };
          co_await base::run_blocking(job);
        },
        asio::detached);
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(finished.load());
}

TEST(Runtime, ShutdownJoinsWorkers) {
  base::Runtime rt(3);
  EXPECT_EQ(rt.threads(), 3u);
  rt.shutdown();
  EXPECT_EQ(rt.threads(), 0u);
}

}  // namespace
