// The watch, the command queue and its waits, the one-shot slot and the joinable task.
#include "core/sync/clock.hpp"
#include "core/sync/join.hpp"
#include "core/sync/oneshot.hpp"
#include "core/sync/queue.hpp"
#include "core/sync/testing/hold.hpp"
#include "core/sync/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace core::sync::brindle_case_core_sync_channels_test {
namespace {

using namespace std::chrono_literals;

struct Big {
  std::vector<int> items;
  int n = 0;
};

TEST(Watch, ReadersKeepTheirSnapshotWhileTheValueChanges) {
  WatchSender<Big> tx(Big{{1, 2, 3}, 0});
  auto rx = tx.subscribe();
  auto before = rx.borrow();
  tx.modify([](Big& b) {
    b.items.push_back(4);
    ++b.n;
  });
  EXPECT_EQ(before->items, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(before->n, 0);
  auto after = rx.borrow();
  EXPECT_EQ(after->items, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_NE(before.get(), after.get());
}

TEST(Watch, AnUnheldValueChangesInPlace) {
  WatchSender<Big> tx(Big{{1}, 0});
  const Big* first = tx.borrow().get();
  tx.modify([](Big& b) { b.n = 7; });
  EXPECT_EQ(tx.borrow().get(), first) << "no snapshot was held, so nothing had to be copied";
  EXPECT_EQ(tx.read([](const Big& b) { return b.n; }), 7);
}

TEST(Watch, EveryChangeWakesEveryWaiterAlsoWhenNothingChanged) {
  asio::io_context io;
  WatchSender<int> tx(0);
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    auto task = [&seen, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
      const bool live = co_await rx.changed();
      seen.push_back(live ? *rx.borrow() : -1);
    };
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  io.poll();
  EXPECT_TRUE(seen.empty());
  tx.modify([](int&) {});  // a change that changes nothing still counts
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 0}));
}

TEST(Watch, AChangeBeforeTheWaitIsNotMissed) {
  asio::io_context io;
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  tx.send(5);
  bool live = false;
  auto task = [&]() -> asio::awaitable<void> { live = co_await rx.changed(); };
  asio::co_spawn(io, task, asio::detached);
  io.run();
  EXPECT_TRUE(live);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, WaitersLearnThatTheSenderIsGone) {
  asio::io_context io;
  std::optional<WatchSender<int>> tx(std::in_place, 1);
  auto rx = tx->subscribe();
  std::optional<bool> live;
  auto task = [&]() -> asio::awaitable<void> { live = co_await rx.changed(); };
  asio::co_spawn(io, task, asio::detached);
  io.poll();
  tx.reset();
  io.run();
  EXPECT_EQ(live, false);
  EXPECT_EQ(*rx.borrow(), 1) << "the last value stays readable";
}

TEST(Watch, ACancelledWaitLeavesAndThrows) {
  asio::io_context io;
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  asio::cancellation_signal cancel;
  std::string outcome;
  auto task = [&]() -> asio::awaitable<void> {
    try {
      co_await rx.changed();
      outcome = "woken";
    } catch (const boost::system::system_error& e) {
      outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    }
  };
  asio::co_spawn(io, task, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(outcome, "aborted");
  tx.send(1);  // nobody left to wake
}

TEST(Watch, ManyWritersAndReadersOnThreads) {
  asio::thread_pool pool(4);
  WatchSender<Big> tx(Big{});
  std::atomic<int> bad{0};
  for (int w = 0; w < 4; ++w) {
    asio::post(pool, [&] {
      for (int i = 0; i < 500; ++i) tx.modify([](Big& b) { b.items.push_back(++b.n); });
    });
    asio::post(pool, [&] {
      for (int i = 0; i < 500; ++i) {
        auto s = tx.borrow();
        if (static_cast<int>(s->items.size()) != s->n) ++bad;
      }
    });
  }
  pool.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(tx.borrow()->n, 2000);
}

TEST(Queue, DeliversInOrderAndEndsWhenSendersAreGone) {
  asio::io_context io;
  auto [tx, rx] = make_queue<std::string>();
  std::vector<std::string> got;
  auto task = [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
    got.push_back("end");
  };
  asio::co_spawn(io, std::move(task), asio::detached);
  io.poll();
  EXPECT_TRUE(tx.send("a"));
  auto copy = tx;
  EXPECT_TRUE(copy.send("b"));
  EXPECT_TRUE(tx.send("c"));
  io.poll();
  { auto gone = std::move(tx); }
  io.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"})) << "one sender is still there";
  { auto gone = std::move(copy); }
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "end"}));
}

TEST(Queue, SendingFailsWithoutAReceiver) {
  QueueSender<int> never;
  EXPECT_FALSE(never.send(1));
  EXPECT_TRUE(never.is_closed());
  auto [tx, rx] = make_queue<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Queue, AReadyWaitThatLosesARaceTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool);
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = make_queue<std::string>();
  std::promise<std::size_t> winner;
  auto race = [&]() -> asio::awaitable<void> {
    auto got = co_await (rx.ready() || clock->sleep_until(clock->now() + 1s));
    winner.set_value(got.index());
  };
  asio::co_spawn(strand, race, asio::detached);
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // both waits are in
  {
    // The time's wake-up is queued first, the value's right behind it.
    testing::ExecutorHold hold(strand);
    clock->advance(1s);
    ASSERT_TRUE(tx.send("stop"));
  }
  EXPECT_EQ(winner.get_future().get(), 1u);
  EXPECT_EQ(rx.try_recv(), "stop");
  EXPECT_FALSE(rx.ended());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.ended());
  pool.join();
}

TEST(Queue, DrainedWaitsUntilTheValueIsTakenOrTheReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  int woke = 0;
  auto producer = [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    co_await tx.drained();  // nothing queued
    ++woke;
    tx.send(1);
    tx.send(2);
    co_await tx.drained();
    ++woke;
    tx.send(3);
    co_await tx.drained();
    ++woke;
  };
  asio::co_spawn(io, std::move(producer), asio::detached);
  io.poll();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(rx.try_recv(), 1);
  io.poll();
  EXPECT_EQ(woke, 1) << "one value is still queued";
  EXPECT_EQ(rx.try_recv(), 2);
  io.poll();
  EXPECT_EQ(woke, 2);
  { auto gone = std::move(rx); }
  io.run();
  EXPECT_EQ(woke, 3);
}

TEST(Oneshot, GivesTheAnswerOrNoneWhenTheSenderLeaves) {
  asio::io_context io;
  auto a = make_oneshot<int>();
  auto b = make_oneshot<int>();
  std::vector<std::optional<int>> got;
  auto task = [&]() -> asio::awaitable<void> {
    got.push_back(co_await a.receiver.recv());
    got.push_back(co_await b.receiver.recv());
  };
  asio::co_spawn(io, task, asio::detached);
  io.poll();
  EXPECT_TRUE(a.sender.send(4));
  EXPECT_FALSE(a.sender.send(5)) << "one answer only";
  { auto gone = std::move(b.sender); }
  io.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{4, std::nullopt}));
}

TEST(JoinHandle, JoinsInTimeOrTellsThatTheTaskIsLateAndAbortsIt) {
  asio::io_context io;
  auto sleeper = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto quick = JoinHandle::spawn(io.get_executor(), sleeper(1ms));
  auto slow = JoinHandle::spawn(io.get_executor(), sleeper(1h));
  std::vector<bool> joined;
  auto task = [&]() -> asio::awaitable<void> {
    joined.push_back(co_await quick.join_for(10s));
    joined.push_back(co_await slow.join_for(20ms));
    slow.abort();
    joined.push_back(co_await slow.join_for(10s));
  };
  asio::co_spawn(io, task, asio::detached);
  io.run();
  EXPECT_EQ(joined, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(quick.finished());
  EXPECT_TRUE(slow.finished());
}

}  // namespace
}  // namespace core::sync
