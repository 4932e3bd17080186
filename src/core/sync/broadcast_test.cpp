#include "core/sync/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <string>
#include <thread>
#include <vector>

namespace core::sync::brindle_case_core_sync_broadcast_test {
namespace {

using Ptr = std::shared_ptr<const std::string>;

template <class T>
T value_of(TryRecvResult<T> r) {
  EXPECT_EQ(r.index(), 0u) << "expected a value";
  return r.index() == 0 ? std::get<0>(std::move(r)) : T{};
}

TEST(Broadcast, NothingBeforeSubscription) {
  BroadcastSender<int> tx(4);
  EXPECT_FALSE(tx.publish(1));
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv(), (TryRecvResult<int>(Empty{})));
  EXPECT_TRUE(tx.publish(2));
  EXPECT_EQ(value_of(rx.try_recv()), 2);
  EXPECT_EQ(rx.try_recv(), (TryRecvResult<int>(Empty{})));
}

TEST(Broadcast, OverwrittenEventsAreReportedAsLag) {
  struct Case {
    int published;
    std::uint64_t missed;
    int next;
  };
  // Capacity 1024: event n (1-based) has value n.
  const Case cases[] = {{1025, 1, 2}, {1029, 5, 6}, {2048, 1024, 1025}, {5000, 3976, 3977}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    BroadcastSender<int> tx(1024);
    auto rx = tx.subscribe();
    for (int i = 1; i <= c.published; ++i) ASSERT_TRUE(tx.publish(i));
    EXPECT_EQ(rx.try_recv(), (TryRecvResult<int>(Lagged{c.missed})));
    for (int want = c.next; want <= c.published; ++want) ASSERT_EQ(value_of(rx.try_recv()), want);
    EXPECT_EQ(rx.try_recv(), (TryRecvResult<int>(Empty{})));
  }
}

TEST(Broadcast, ExactlyFullRingDoesNotLag) {
  BroadcastSender<int> tx(1024);
  auto rx = tx.subscribe();
  for (int i = 1; i <= 1024; ++i) tx.publish(i);
  for (int i = 1; i <= 1024; ++i) ASSERT_EQ(value_of(rx.try_recv()), i);
}

TEST(Broadcast, ReceiversAreIndependent) {
  BroadcastSender<Ptr> tx(8);
  auto a = tx.subscribe();
  tx.publish(std::make_shared<const std::string>("one"));
  auto b = tx.subscribe();  // sees only what follows
  tx.publish(std::make_shared<const std::string>("two"));
  for (int i = 3; i <= 10; ++i) tx.publish(std::make_shared<const std::string>(std::to_string(i)));

  // b read nothing yet and a reads first: each position is its own.
  EXPECT_EQ(a.try_recv(), (TryRecvResult<Ptr>(Lagged{2})));
  EXPECT_EQ(*value_of(a.try_recv()), "3");
  EXPECT_EQ(b.try_recv(), (TryRecvResult<Ptr>(Lagged{1})));
  auto b3 = value_of(b.try_recv());
  EXPECT_EQ(*b3, "3");
  EXPECT_EQ(*value_of(a.try_recv()), "4");
  EXPECT_EQ(*value_of(b.try_recv()), "4");
}

TEST(Broadcast, BothReceiversShareOneStoredValue) {
  BroadcastSender<Ptr> tx(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto v = std::make_shared<const std::string>("shared");
  std::weak_ptr<const std::string> watch = v;
  tx.publish(std::move(v));
  auto got_a = value_of(a.try_recv());
  auto got_b = value_of(b.try_recv());
  EXPECT_EQ(got_a.get(), got_b.get());  // one value, not two copies
  got_a.reset();
  got_b.reset();
  EXPECT_TRUE(watch.expired()) << "the ring released it after the last reader";
}

TEST(Broadcast, StalledReceiverNeitherBlocksNorHoldsMoreThanTheRing) {
  BroadcastSender<Ptr> tx(16);
  auto stalled = tx.subscribe();
  std::vector<std::weak_ptr<const std::string>> watches;
  for (int i = 0; i < 10'000; ++i) {
    auto v = std::make_shared<const std::string>(std::to_string(i));
    watches.push_back(v);
    ASSERT_TRUE(tx.publish(std::move(v)));
  }
  std::size_t alive = 0;
  for (auto& w : watches) alive += !w.expired();
  EXPECT_EQ(alive, 16u);
  EXPECT_EQ(stalled.try_recv(), (TryRecvResult<Ptr>(Lagged{10'000 - 16})));
}

TEST(Broadcast, DroppedReceiverGivesUpItsShare) {
  BroadcastSender<Ptr> tx(8);
  auto reader = tx.subscribe();
  std::weak_ptr<const std::string> watch;
  {
    auto dropped = tx.subscribe();
    auto v = std::make_shared<const std::string>("x");
    watch = v;
    tx.publish(std::move(v));
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_FALSE(watch.expired());
  value_of(reader.try_recv());
  EXPECT_TRUE(watch.expired());

  // With the last receiver gone nothing is stored.
  { auto gone = std::move(reader); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.publish(std::make_shared<const std::string>("y")));
}

TEST(Broadcast, CloseEndsReceiversAfterWhatRemains) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 8);
  auto rx = tx->subscribe();
  tx->publish(1);
  tx->publish(2);
  tx.reset();
  EXPECT_EQ(value_of(rx.try_recv()), 1);
  EXPECT_EQ(value_of(rx.try_recv()), 2);
  EXPECT_EQ(rx.try_recv(), (TryRecvResult<int>(Closed{})));
  EXPECT_EQ(rx.try_recv(), (TryRecvResult<int>(Closed{})));

  BroadcastSender<int> closed(8);
  closed.close();
  auto late = closed.subscribe();
  EXPECT_FALSE(closed.publish(3));
  EXPECT_EQ(late.try_recv(), (TryRecvResult<int>(Closed{})));
}

TEST(Broadcast, WaitingReceiverWakesForValueThenClosed) {
  asio::io_context io;
  std::optional<BroadcastSender<int>> tx(std::in_place, 8);
  auto rx = tx->subscribe();
  std::vector<RecvResult<int>> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await rx.recv();
          seen.push_back(r);
          if (r.index() == 2) co_return;
        }
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(seen.empty());
  // Publish from another thread while the reader waits.
  std::thread([&] { tx->publish(7); }).join();
  io.poll();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (RecvResult<int>(7)));
  tx->publish(8);
  tx.reset();
  io.run();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], (RecvResult<int>(8)));
  EXPECT_EQ(seen[2], (RecvResult<int>(Closed{})));
}

TEST(Broadcast, CancelledWaitLeavesReceiverUsable) {
  asio::io_context io;
  BroadcastSender<int> tx(8);
  auto rx = tx.subscribe();
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await rx.recv();
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(aborted);
  tx.publish(5);
  EXPECT_EQ(value_of(rx.try_recv()), 5);
}

TEST(Broadcast, CancellingOneOfSeveralWaitersLeavesTheOthersWaiting) {
  asio::io_context io;
  BroadcastSender<int> tx(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto c = tx.subscribe();
  asio::cancellation_signal cancel_a;
  std::vector<std::string> log;
  auto wait = [&log](BroadcastReceiver<int>& rx, std::string name) -> asio::awaitable<void> {
    try {
      auto r = co_await rx.recv();
      log.push_back(name + (r.index() == 0 ? " got " + std::to_string(std::get<0>(r)) : " ended"));
    } catch (const boost::system::system_error&) {
      log.push_back(name + " cancelled");
    }
  };
  asio::co_spawn(io, wait(a, "a"), asio::bind_cancellation_slot(cancel_a.slot(), asio::detached));
  asio::co_spawn(io, wait(b, "b"), asio::detached);
  asio::co_spawn(io, wait(c, "c"), asio::detached);
  io.poll();
  cancel_a.emit(asio::cancellation_type::terminal);  // the first of three queued waits
  io.poll();
  tx.publish(7);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a cancelled", "b got 7", "c got 7"}));
}

TEST(Broadcast, ConcurrentPublishersKeepEachPublishersOrder) {
  constexpr int kPublishers = 4;
  constexpr int kEach = 20'000;
  BroadcastSender<std::pair<int, int>> tx(64);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  std::atomic<int> done{0};

  auto reader = [&](BroadcastReceiver<std::pair<int, int>>& rx, std::uint64_t& total) {
    std::vector<int> last(kPublishers, -1);
    for (;;) {
      auto r = rx.try_recv();
      if (auto* v = std::get_if<0>(&r)) {
        EXPECT_GT(v->second, last[v->first]);
        last[v->first] = v->second;
        ++total;
      } else if (auto* l = std::get_if<Lagged>(&r)) {
        total += l->missed;
      } else if (std::holds_alternative<Closed>(r)) {
        return;
      } else {
        std::this_thread::yield();
      }
    }
  };
  std::uint64_t total_a = 0, total_b = 0;
  std::thread ra(reader, std::ref(a), std::ref(total_a));
  std::thread rb(reader, std::ref(b), std::ref(total_b));
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) tx.publish({p, i});
      ++done;
    });
  }
  for (auto& t : pubs) t.join();
  tx.close();
  ra.join();
  rb.join();
  EXPECT_EQ(total_a, std::uint64_t{kPublishers} * kEach);
  EXPECT_EQ(total_b, std::uint64_t{kPublishers} * kEach);
}

}  // namespace
}  // namespace core::sync
