#include "base/runtime.hpp"
#include "base/share_out.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <vector>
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

namespace {

// Every part runs once; the parts go side by side when the pool has room.
TEST(ShareOut, EveryPartOnceAndSideBySide) {
  for (std::size_t n : {0u, 1u, 2u, 7u, 200u}) {
    std::vector<std::atomic<int>> runs(n);
    auto part = [&](std::size_t i) { runs[i].fetch_add(1); };
    base::share_out(n, part);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "part " << i << " of " << n;
  }
  // Two parts that each wait for the other can only end when both run at once.
  std::latch both(2);
  auto meet = [&](std::size_t) { both.arrive_and_wait(); };
  base::share_out(2, meet);
}

// From inside the pool with every one of its threads taken, the call still
// ends: it runs the parts nobody took itself.
TEST(ShareOut, EndsWhenThePoolIsTaken) {
  constexpr int kJobs = 64;  // more than the pool has threads
  std::atomic<int> ended{0};
  std::vector<std::future<void>> jobs;
  for (int j = 0; j < kJobs; ++j) {
    jobs.push_back(asio::post(base::blocking_pool(), asio::use_future([&] {
      std::atomic<int> parts{0};
      auto part = [&](std::size_t) { parts.fetch_add(1); };
      base::share_out(5, part);
      if (parts.load() == 5) ended.fetch_add(1);
    })));
  }
  for (auto& f : jobs) f.get();
  EXPECT_EQ(ended.load(), kJobs);
}

TEST(ShareOut, FirstFailureRethrownOnceEveryTakenPartEnded) {
  std::atomic<int> running{0}, max_after{0};
  auto part = [&](std::size_t i) {
    running.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 0 : 5));
    running.fetch_sub(1);
    if (i % 3 == 0) throw std::runtime_error("part " + std::to_string(i));
  };
  try {
    base::share_out(12, part);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("part ", 0), 0u);
    max_after = running.load();
  }
  EXPECT_EQ(max_after.load(), 0);  // nothing of it still runs
}

}  // namespace
