/*
 * Checks that a spawned task ends on a handle's cancellation, and that dropping the handle alone
 * does not end it. Both tests park a coroutine on a one-hour timer and drive the context by hand.
 */
#include "core/sync/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace core::sync::brindle_case_core_sync_task_test {
namespace {

asio::awaitable<void> wait_long(bool& ended) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Redirecting the error keeps a cancelled wait from throwing, so this line still runs; a timer
  // that simply expired would leave the flag false.
  ended = ec == asio::error::operation_aborted;
}

// The handle goes right after the cancellation it asked for: the task still
// ends normally, because its completion keeps the signal alive.
TEST(TaskHandle, CancelThenReleaseTheHandle) {
  asio::io_context io;
  bool ended = false;
  {
    std::optional<TaskHandle> h;
    h.emplace(asio::make_strand(io));
    asio::co_spawn(h->executor(), wait_long(ended), h->completion());
    io.poll();
    // Only posts the emission; it runs inside io.run(), after the handle has been destroyed.
    h->cancel();
  }
  io.run();
  EXPECT_TRUE(ended);
}

TEST(TaskHandle, ReleasedWithoutCancelLeavesTheTask) {
  asio::io_context io;
  bool ended = false;
  {
    TaskHandle h(asio::make_strand(io));
    asio::co_spawn(h.executor(), wait_long(ended), h.completion());
  }
  io.poll();
  // The pending timer still counts as work, so poll() returns without stopping the context.
  EXPECT_FALSE(io.stopped());
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace core::sync
