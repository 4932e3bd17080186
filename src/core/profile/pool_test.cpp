/*
 * Drives the connection pool and its worker threads through borrowing, queueing, expiry, closing
 * and cancellation. A pool test opens a pool on a file in its own temporary directory and runs one
 * coroutine to its end, spawning further coroutines where borrowers must compete. Tests of long
 * limits put a manual clock into the options, so minutes pass without waiting. A temporary table
 * made by mark and looked up by marked tells a reused connection from a replaced one. Closing ends
 * on other threads, so the tests poll for it with eventually. The last tests call a Worker
 * directly from a Runtime.
 */
#include "core/profile/pool.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/profile/test_util.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <thread>

namespace core::profile::brindle_case_core_profile_pool_test {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;
using testing::TempDir;
using Clock = PoolOptions::Clock;

// A clock that moves only when told to.
struct ManualClock {
  // Held by shared pointer, so a function already handed to a pool sees later advances. Being
  // atomic, it can be read on one thread while another moves it.
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  Clock::time_point base = Clock::now();
  std::function<Clock::time_point()> fn() const {
    // Captures the pointer and the base by value, not the ManualClock itself, so the function
    // stays valid after the clock object is gone.
    return [o = offset, b = base] { return b + std::chrono::nanoseconds(o->load()); };
  }
  // Steps add up: 10min - 1s followed by 10min leaves the clock 19min 59s past its base.
  void advance(Clock::duration d) { *offset += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
};

// The file name is fixed because some tests read dir / "pool.db" again with the sqlite3 tool once
// the coroutine has ended.
ConnectOptions file_in(const TempDir& dir) {
  ConnectOptions c;
  c.file = dir / "pool.db";
  return c;
}

// Lets other work on this context run; the pool's closing happens on the
// connections' workers and comes back later.
asio::awaitable<void> yield(int times = 3) {
  auto ex = co_await asio::this_coro::executor;
  // Posting puts this coroutine behind the handlers already queued, so they run first. One round
  // is one hop; work that posts again needs further rounds. This gives no guarantee about other
  // threads, for which eventually is used.
  for (int i = 0; i < times; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Polls pred about once a millisecond, at most 5000 times, so a condition that never holds costs
// five seconds or somewhat more. The timer suspends the coroutine instead of blocking the thread,
// which lets the awaited work proceed on the same context. The last evaluation is the result, so a
// condition met during the final wait still counts.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 5000 && !pred(); ++i) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return pred();
}

// Marks the connection with a temporary table, which only that connection sees.
DbResult<void> mark(Connection& c) { return c.execute("CREATE TEMP TABLE mark (x)"); }
// The temp schema belongs to one connection, so a true answer means that this very connection was
// marked before. A failed prepare is passed on as an error, while a failed step reads as not
// marked.
DbResult<bool> marked(Connection& c) {
  auto st = c.prepare("SELECT count(*) FROM temp.sqlite_master WHERE name = 'mark'");
  if (!st) return std::unexpected(st.error());
  if (!st->step().value_or(false)) return false;
  return st->optional_int64(0).value_or(0) == 1;
}

// Borrows n connections one after another and keeps them out of the pool for as long as the vector
// holds them. Removing an element gives that connection back, which the tests use to free exactly
// one. A failed acquire is reported and leaves the vector shorter.
asio::awaitable<std::vector<Lease>> hold(const Pool& pool, int n) {
  std::vector<Lease> out;
  for (int i = 0; i < n; ++i) {
    auto l = co_await pool.acquire();
    // The streamed message is evaluated only when the expectation fails, so error() is not read on
    // a successful result.
    EXPECT_TRUE(l) << to_string(l.error());
    if (l) out.push_back(std::move(*l));
  }
  co_return out;
}

// With default options four leases use up the pool, so the fifth request can only wait, and it
// runs into the 150 ms limit on the real clock.
TEST(Pool, FifthBorrowerTimesOut) {
  TempDir dir;
  run_sync([&]() -> asio::awaitable<void> {
    PoolOptions o;
    o.acquire_timeout = 150ms;
    auto pool = co_await Pool::connect(file_in(dir), o);
    EXPECT_TRUE(pool);
    auto leases = co_await hold(*pool, 4);
    auto fifth = co_await pool->acquire();
    EXPECT_FALSE(fifth);
    if (!fifth) {
      EXPECT_EQ(fifth.error().kind, DbError::Kind::pool_timed_out);
      EXPECT_EQ(to_string(fifth.error()), "pool timed out while waiting for an open connection");
    }
    // The timed-out request has neither opened a fifth connection nor cost one of the four.
    EXPECT_EQ(pool->size(), 4u);
    // Destroying one lease makes room; the acquire after it would time out as well if the failed
    // waiter still held a claim.
    leases.pop_back();
    auto again = co_await pool->acquire();
    EXPECT_TRUE(again);
  }());
}

TEST(Pool, WaitersAreServedInOrder) {
  TempDir dir;
  run_sync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = co_await Pool::connect(file_in(dir));
    EXPECT_TRUE(pool);
    auto leases = co_await hold(*pool, 4);
    std::vector<char> order;
    // The lease lives in the coroutine's frame across the yield and is given back when the
    // coroutine ends, which is what lets the next waiter go on.
    auto waiter = [&](char name) -> asio::awaitable<void> {
      auto l = co_await pool->acquire();
      EXPECT_TRUE(l);
      order.push_back(name);
      co_await yield();
    };
    for (char name : {'a', 'b', 'c', 'd'}) {
      asio::co_spawn(ex, waiter(name), asio::detached);
      // Lets the new waiter reach acquire() and queue up before the next one is spawned; without
      // this the queue order would not be settled as a, b, c, d.
      co_await yield();
    }
    EXPECT_TRUE(order.empty());
    // Gives back a single connection, so the four waiters must be served by it in turn and the
    // recorded order shows the queue's order.
    leases.erase(leases.begin());
    EXPECT_TRUE(co_await eventually([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c', 'd'}));
  }());
}

TEST(Pool, IdleConnectionsCloseAfterTheIdleLimit) {
  TempDir dir;
  ManualClock clock;
  run_sync([&]() -> asio::awaitable<void> {
    PoolOptions o;
    o.clock = clock.fn();
    auto pool = co_await Pool::connect(file_in(dir), o);
    EXPECT_TRUE(pool);
    EXPECT_TRUE(co_await pool->run(mark));
    EXPECT_EQ(pool->size(), 1u);

    // One second short of the ten-minute idle limit: a reap now must keep the connection.
    clock.advance(10min - 1s);
    pool->reap();
    co_await yield();
    EXPECT_EQ(pool->size(), 1u);
    // The mark is still there, so it is the same connection. This use also starts its idle time
    // afresh, which is why the next step is a full ten minutes and not one second. value_or(false)
    // makes an error fail the check too.
    EXPECT_EQ((co_await pool->run(marked)).value_or(false), true);

    clock.advance(10min);
    pool->reap();
    EXPECT_TRUE(co_await eventually([&] { return pool->size() == 0; }));
    // The default is true here, so an error cannot pass for the expected false: the query must
    // have run on a connection without the mark.
    EXPECT_EQ((co_await pool->run(marked)).value_or(true), false);
    EXPECT_EQ(pool->size(), 1u);

    // Found past its limit by a borrower rather than the reaper: replaced too.
    EXPECT_TRUE(co_await pool->run(mark));
    clock.advance(10min);
    EXPECT_EQ((co_await pool->run(marked)).value_or(true), false);
  }());
}

// With the real clock nobody calls reap(): the idle connection's own worker
// wakes the pool when the connection is due.
TEST(Pool, IdleConnectionClosesByItself) {
  TempDir dir;
  run_sync([&]() -> asio::awaitable<void> {
    PoolOptions o;
    o.idle_timeout = 30ms;
    auto pool = co_await Pool::connect(file_in(dir), o);
    EXPECT_TRUE(pool);
    EXPECT_TRUE(co_await eventually([&] { return pool->size() == 0; }));
    // The pool is empty by now, so this needs a new connection; the wait after it shows that a
    // later connection is timed like the first.
    EXPECT_TRUE(co_await pool->run(mark));
    EXPECT_TRUE(co_await eventually([&] { return pool->size() == 0; }));
  }());
}

TEST(Pool, ConnectionsRetireAtTheEndOfTheirLifetime) {
  TempDir dir;
  ManualClock clock;
  run_sync([&]() -> asio::awaitable<void> {
    PoolOptions o;
    o.clock = clock.fn();
    auto pool = co_await Pool::connect(file_in(dir), o);
    EXPECT_TRUE(pool);
    {
      // Borrowed across its retirement: closed when given back.
      auto l = co_await pool->acquire();
      EXPECT_TRUE(l);
      // The clock passes the 30-minute lifetime while the lease is out. The closing brace then
      // destroys the lease, and the size must fall to zero without a call to reap().
      clock.advance(30min);
    }
    EXPECT_TRUE(co_await eventually([&] { return pool->size() == 0; }));

    // Kept busy (never idle for long), it still goes at 30 minutes.
    EXPECT_TRUE(co_await pool->run(mark));
    // Five steps of five minutes bring the age to 25 minutes, and the lookup in each step keeps
    // the idle time under its ten-minute limit.
    for (int i = 0; i < 5; ++i) {
      clock.advance(5min);
      EXPECT_EQ((co_await pool->run(marked)).value_or(false), true);
    }
    // The sixth step makes the age 30 minutes with only five of them idle, so what reap() closes
    // here goes for its age.
    clock.advance(5min);
    pool->reap();
    EXPECT_TRUE(co_await eventually([&] { return pool->size() == 0; }));
    EXPECT_EQ((co_await pool->run(marked)).value_or(true), false);
  }());
}

TEST(Pool, SlowAcquisitionIsLogged) {
  TempDir dir;
  ManualClock clock;
  // Set up before the pool, so the records of the first four acquisitions are captured as well;
  // the test expects there to be none.
  base::log::ScopedCapture cap;
  run_sync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    PoolOptions o;
    o.clock = clock.fn();
    auto pool = co_await Pool::connect(file_in(dir), o);
    EXPECT_TRUE(pool);
    auto leases = co_await hold(*pool, 4);
    EXPECT_TRUE(cap->records().empty());
    bool got = false;
    auto late = [&]() -> asio::awaitable<void> {
      auto l = co_await pool->acquire();
      got = l.has_value();
    };
    asio::co_spawn(ex, late(), asio::detached);
    // The waiter must already be queued, with its start time taken, before the clock moves;
    // otherwise the three seconds would not count as waiting.
    co_await yield();
    clock.advance(3s);
    leases.pop_back();
    EXPECT_TRUE(co_await eventually([&] { return got; }));
  }());
  // Picks records by message, so others written meanwhile do not matter. The wait is measured on
  // the pool's clock, which moved by 3s exactly, hence 3000 and not a value near it.
  auto recs = cap->with_message("acquired connection, but time to acquire exceeded slow threshold");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::log::Level::warn);
  EXPECT_EQ(recs[0].field("elapsed_ms"), "3000");
}

TEST(Pool, ConnectionLeftInATransactionIsNotHandedOut) {
  TempDir dir;
  run_sync([&]() -> asio::awaitable<void> {
    ConnectOptions c = file_in(dir);
    // Short, so that a write lock left behind would show as a quick failure of the second job.
    c.busy_timeout = 100ms;
    auto pool = co_await Pool::connect(c);
    EXPECT_TRUE(pool);
    // The table is created outside the transaction and so is committed at once. BEGIN IMMEDIATE
    // then takes the write lock, and the job returns success with the transaction still open: the
    // pool has to notice the connection's state, as the result does not tell.
    auto begin = [](Connection& conn) -> DbResult<void> {
      if (auto r = conn.execute("CREATE TABLE t (x)"); !r) return r;
      if (auto r = conn.execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"); !r) return r;
      return mark(conn);
    };
    EXPECT_TRUE(co_await pool->run(begin));
    EXPECT_EQ(pool->size(), 1u);
    // The next borrower gets a fresh connection; the abandoned write lock is gone.
    auto write = [](Connection& conn) -> DbResult<bool> {
      if (auto r = conn.execute("INSERT INTO t VALUES (2)"); !r) return std::unexpected(r.error());
      return marked(conn);
    };
    auto r = co_await pool->run(write);
    EXPECT_TRUE(r) << to_string(r.error());
    // False means that the mark is gone, so the write ran on another connection than the one left
    // in the transaction.
    EXPECT_EQ(r.value_or(true), false);
  }());
  // Row 1 was never committed and went with its connection, while row 2 was written in autocommit
  // mode, so the file holds 2 alone.
  EXPECT_EQ(testing::sqlite3(dir / "pool.db", "SELECT x FROM t;"), "2\n");
}

TEST(Pool, CloseFailsWaitersAndWaitsForBorrowers) {
  TempDir dir;
  run_sync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = co_await Pool::connect(file_in(dir));
    EXPECT_TRUE(pool);
    auto leases = co_await hold(*pool, 4);
    std::optional<DbError> waiter_error;
    auto waiter = [&]() -> asio::awaitable<void> {
      auto l = co_await pool->acquire();
      if (!l) waiter_error = l.error();
    };
    asio::co_spawn(ex, waiter(), asio::detached);
    co_await yield();
    bool closed = false;
    auto closer = [&]() -> asio::awaitable<void> {
      co_await pool->close();
      closed = true;
    };
    asio::co_spawn(ex, closer(), asio::detached);
    co_await yield();
    // The queued waiter fails as soon as closing begins, while all four connections are still lent
    // out.
    EXPECT_TRUE(waiter_error && waiter_error->kind == DbError::Kind::pool_closed);
    // A request made after close() is refused at once instead of being queued.
    auto late = co_await pool->acquire();
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(to_string(late.error()), "attempted to acquire a connection on a closed pool");
    }
    // close() must still be waiting here, since the four leases are held; clearing them below is
    // what lets it finish.
    EXPECT_FALSE(closed);
    leases.clear();
    EXPECT_TRUE(co_await eventually([&] { return closed; }));
    EXPECT_EQ(pool->size(), 0u);
    co_await pool->close();  // again: nothing left to do
  }());
}

TEST(Pool, CancelledWaiterLeavesTheQueue) {
  TempDir dir;
  run_sync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = co_await Pool::connect(file_in(dir));
    EXPECT_TRUE(pool);
    auto leases = co_await hold(*pool, 4);
    asio::cancellation_signal signal;
    bool aborted = false;
    bool second = false;
    // Cancellation comes out of co_await as a system_error with operation_aborted and not as a
    // failed result, so the waiter has to catch it.
    auto first_waiter = [&]() -> asio::awaitable<void> {
      try {
        auto l = co_await pool->acquire();
        ADD_FAILURE() << "a cancelled waiter got a connection";
      } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
      }
    };
    auto second_waiter = [&]() -> asio::awaitable<void> {
      auto l = co_await pool->acquire();
      second = l.has_value();
    };
    // Ties the signal to this one coroutine, so emitting it leaves the second waiter alone.
    asio::co_spawn(ex, first_waiter(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    co_await yield();
    asio::co_spawn(ex, second_waiter(), asio::detached);
    // Both waiters are queued now, the one to be cancelled in front. If it kept its place, the
    // connection given back below would go to it and the second would not be served.
    co_await yield();
    // Coroutines started by co_spawn react to terminal cancellation by default; a weaker type
    // would be ignored.
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return aborted; }));
    leases.pop_back();
    EXPECT_TRUE(co_await eventually([&] { return second; }));
  }());
}

// Many tasks on a multi-threaded runtime share at most four connections,
// each job running on its connection's own worker thread.
TEST(Pool, ManyTasksShareFourWorkers) {
  TempDir dir;
  base::Runtime rt(4);
  // Guards workers, which the jobs fill from the threads of several connections at once.
  std::mutex mu;
  std::set<std::thread::id> workers;
  auto body = [&]() -> asio::awaitable<std::size_t> {
    auto pool = co_await Pool::connect(file_in(dir));
    EXPECT_TRUE(pool);
    auto create = [](Connection& c) { return c.execute("CREATE TABLE t (task INTEGER, n INTEGER)"); };
    EXPECT_TRUE(co_await pool->run(create));
    auto ex = co_await asio::this_coro::executor;
    // Atomic because the tasks end on different threads of the runtime while body polls it.
    std::atomic<int> done{0};
    auto task = [&](int id) -> asio::awaitable<void> {
      for (int n = 0; n < 25; ++n) {
        auto job = [&](Connection& c) -> DbResult<void> {
          {
            std::lock_guard lk(mu);
            workers.insert(std::this_thread::get_id());
          }
          auto st = c.prepare("INSERT INTO t VALUES (?, ?)");
          if (!st) return std::unexpected(st.error());
          // SQLite numbers parameters from 1, unlike result columns, which start at 0.
          st->bind(1, std::int64_t{id}).bind(2, std::int64_t{n});
          return st->run();
        };
        auto r = co_await pool->run(job);
        EXPECT_TRUE(r) << to_string(r.error());
      }
      ++done;
    };
    for (int i = 0; i < 16; ++i) asio::co_spawn(ex, task(i), asio::detached);
    // The tasks use pool, done and task by reference from this coroutine's frame, so body must not
    // return before all sixteen have counted themselves done.
    EXPECT_TRUE(co_await eventually([&] { return done == 16; }));
    EXPECT_LE(pool->size(), 4u);
    co_return pool->size();
  };
  auto fut = asio::co_spawn(rt.executor(), body(), asio::use_future);
  // get() waits for body and rethrows what it threw. All jobs have ended by then, so workers can
  // be read below without the mutex.
  EXPECT_GE(fut.get(), 1u);
  EXPECT_LE(workers.size(), 4u);
  // 16 tasks with 25 inserts each make 400 rows, so no job was lost or run twice.
  EXPECT_EQ(testing::sqlite3(dir / "pool.db", "SELECT count(*), count(DISTINCT task) FROM t;"), "400|16\n");
}

// Jobs that come seldom make the worker stop waiting for them on a CPU; the
// ones after them, quick or slow, still run in order, and their callers get
// their answers whether they waited for them on the thread or asleep.
TEST(Worker, RunsJobsInOrderWhateverTheirSpacing) {
  base::Runtime rt(2);
  Worker w;
  auto body = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Slow ones first (the worker's wait runs out), then quick ones, then a
    // mix; every second call is made without waiting on the thread.
    const std::vector<std::chrono::microseconds> gaps = {300us, 300us, 300us, 300us, 300us, 300us, 300us, 0us,
                                                         0us,   0us,   0us,   200us, 0us,   200us, 0us,   0us};
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      if (gaps[i] > 0us) {
        t.expires_after(gaps[i]);
        co_await t.async_wait(asio::use_awaitable);
      }
      // Runs on the worker's thread and writes seen without a lock. That holds because each call
      // is awaited before the next turn of the loop, so two accesses never overlap.
      auto job = [&seen, i] {
        seen.push_back(static_cast<int>(i));
        return static_cast<int>(i) * 2;
      };
      // Even calls may wait on the thread and odd ones may not, so both ways occur among the slow
      // and the quick gaps.
      const bool may_spin = i % 2 == 0;
      const int got = co_await w.call(job, may_spin);
      EXPECT_EQ(got, static_cast<int>(i) * 2);
    }
    co_return seen;
  };
  auto seen = asio::co_spawn(rt.executor(), body(), asio::use_future).get();
  // One entry for each of the 16 gaps: 0 to 15 in rising order.
  std::vector<int> want(16);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(seen, want);
}

// A runtime that goes while one of its tasks sleeps on a job of the worker
// waits for the job: the task is woken through its context.
TEST(Worker, ARuntimeThatGoesWaitsForTheJobOut) {
  // Declared outside the inner block, so the worker outlives the runtime and can finish the job
  // while the runtime is being destroyed.
  Worker w;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    base::Runtime rt(1);
    auto body = [&]() -> asio::awaitable<void> {
      auto job = [&] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
      };
      co_await w.call(job, false);
    };
    // The loop after this holds the block open until the job has begun. The closing brace then
    // destroys the runtime while the job is in its 50 ms sleep.
    asio::co_spawn(rt.executor(), body(), asio::detached);
    while (!started) std::this_thread::yield();
  }
  // True only if the runtime's destructor waited, since nothing else between the start of the job
  // and this line does.
  EXPECT_TRUE(finished.load());
}

// A caller waiting for a long job gives its thread back after a while:
// another task of the same one-thread runtime runs while the job still
// goes, and the caller still gets its answer.
TEST(Worker, ALongJobLetsItsCallersThreadGo) {
  // With a single thread, other can run during the job only if body has let go of it. A caller
  // that kept the thread would wait for the job and the job for other, until the 20 s limit.
  base::Runtime rt(1);
  Worker w;
  std::atomic<bool> other_ran{false};
  auto other = [](std::atomic<bool>& flag) -> asio::awaitable<void> {
    flag = true;
    co_return;
  };
  auto body = [&]() -> asio::awaitable<bool> {
    asio::co_spawn(co_await asio::this_coro::executor, other(other_ran), asio::detached);
    // Ends once the other task has run; gives up (false) if it never does.
    auto job = [&other_ran] {
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while (!other_ran && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(100us);
      return other_ran.load();
    };
    co_return co_await w.call(job);
  };
  EXPECT_TRUE(asio::co_spawn(rt.executor(), body(), asio::use_future).get());
}

}  // namespace
}  // namespace core::profile
