#pragma once
// A small pool of SQLite connections, each served by a worker thread of its
// own, borrowed by coroutines one statement (or one short job) at a time.
//
// Waiting borrowers are served in the order they asked and give up after the
// acquire limit. Idle connections are closed after the idle limit and every
// connection is retired at the end of its lifetime; an idle connection is
// checked before it is handed out. Nothing runs on a connection when it is
// made, handed out, given back or closed.
#include "core/profile/sqlite.hpp"
#include "core/profile/worker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace core::profile {

namespace asio = boost::asio;

struct PoolOptions {
  using Clock = std::chrono::steady_clock;

  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  // Acquisitions slower than this are logged as a warning.
  std::chrono::milliseconds slow_acquire{2'000};
  // Ages and the slow-acquire measure are read from this clock (tests move it
  // by hand); the acquire limit itself is a real timer.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
};

namespace detail {
struct PoolState;
struct PooledConn;
}  // namespace detail

// A borrowed connection; given back to the pool when destroyed.
class Lease {
 public:
  Lease(Lease&& o) noexcept : state_(std::move(o.state_)), slot_(o.slot_), conn_(o.conn_) { o.conn_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();

  // Runs fn(Connection&) on the connection's worker thread.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> run(F& fn);

 private:
  // True while other borrowers wait for a connection.
  bool others_waiting() const;

  friend struct detail::PoolState;
  Lease(std::shared_ptr<detail::PoolState> s, std::size_t slot, detail::PooledConn* c)
      : state_(std::move(s)), slot_(slot), conn_(c) {}

  std::shared_ptr<detail::PoolState> state_;
  std::size_t slot_;
  detail::PooledConn* conn_;
};

// A shared handle: copies share one pool. The pool closes its connections
// when the last handle goes, or on close().
class Pool {
 public:
  // Makes the pool and establishes its first connection (opening or creating
  // the file and setting it up) within the acquire limit; that connection is
  // then kept as the pool's idle connection.
  static asio::awaitable<DbResult<Pool>> connect(ConnectOptions connect, PoolOptions options = {});

  // Borrows a connection, waiting in turn for at most the acquire limit.
  asio::awaitable<DbResult<Lease>> acquire() const;

  // Borrows a connection for one job: fn(Connection&) -> DbResult<T>, run on
  // the connection's worker thread.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> run(F fn) const {
    auto lease = co_await acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_return co_await lease->run(fn);
  }

  // Refuses new borrowers, fails those waiting, waits for every borrowed
  // connection to come back and closes them all.
  asio::awaitable<void> close() const;

  // Closes idle connections past their idle limit or lifetime. The pool's own
  // timer calls it when the next one is due.
  void reap() const;

  // Open connections, and how many of them are idle.
  std::size_t size() const;
  std::size_t idle() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::PoolState> state_;
};

namespace detail {

struct PooledConn {
  PooledConn() = default;
  // Closes the connection on its worker, then joins the worker.
  ~PooledConn();

  std::unique_ptr<Connection> db;
  PoolOptions::Clock::time_point created{};
  PoolOptions::Clock::time_point idle_since{};
  // Last, so that it is joined (after closing db) before the other members go.
  Worker worker;
};

}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F&, Connection&>> Lease::run(F& fn) {
  auto* conn = conn_;
  auto job = [&fn, conn]() { return fn(*conn->db); };
  // Waiting borrowers may be on this caller's thread: it is theirs while the
  // statement runs.
  const bool may_spin = !others_waiting();
  co_return co_await conn->worker.call(job, may_spin);
}

}  // namespace core::profile
