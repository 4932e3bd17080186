#include "core/profile/pool.hpp"

#include "base/log.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace core::profile {

namespace detail {

namespace {
constexpr std::string_view kTarget = "vellum_core::profile::db";
}

enum class WaitEnd { granted, timed_out, closed, cancelled };

struct Waiter {
  std::move_only_function<void(WaitEnd, std::size_t)> complete;
  bool done = false;
};

struct Slot {
  // busy: borrowed, or being opened or closed by whoever holds it;
  // retired: taken for good by close().
  enum class State { empty, idle, busy, retired } state = State::empty;
  std::unique_ptr<PooledConn> conn;
};

using Clock = PoolOptions::Clock;
using After = std::vector<std::move_only_function<void()>>;

struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolState(ConnectOptions c, PoolOptions o, asio::any_io_executor e)
      : connect(std::move(c)), opts(std::move(o)), ex(e), slots(opts.max_connections) {}

  ~PoolState() {
    // Last handle gone: nothing can be borrowed or waiting any more. The
    // connections close on their workers as the slots go.
    slots.clear();
  }

  const ConnectOptions connect;
  const PoolOptions opts;
  const asio::any_io_executor ex;

  mutable std::mutex mu;
  std::vector<Slot> slots;
  std::deque<std::shared_ptr<Waiter>> waiters;
  // waiters.size(), readable without the lock.
  std::atomic<std::size_t> waiting{0};
  bool closing = false;
  bool closed = false;
  std::vector<std::move_only_function<void()>> close_waiters;

  void waiters_changed_locked() { waiting.store(waiters.size(), std::memory_order_relaxed); }

  static void run(After& after) {
    for (auto& f : after) f();
    after.clear();
  }

  bool expired(const PooledConn& c, Clock::time_point now) const {
    return now - c.created >= opts.max_lifetime || now - c.idle_since >= opts.idle_timeout;
  }

  // The slot a new borrower takes: the most recently idle connection, else
  // room for a new one.
  std::optional<std::size_t> free_slot_locked() const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].state != Slot::State::idle) continue;
      if (!best || slots[i].conn->idle_since > slots[*best].conn->idle_since) best = i;
    }
    if (best) return best;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].state == Slot::State::empty) return i;
    }
    return std::nullopt;
  }

  // The slot has just become idle or empty: the first waiter gets it.
  void hand_off_locked(std::size_t idx, After& after) {
    if (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      waiters_changed_locked();
      w->done = true;
      slots[idx].state = Slot::State::busy;
      after.push_back([w = std::move(w), idx] { w->complete(WaitEnd::granted, idx); });
    } else if (slots[idx].state == Slot::State::idle) {
      arm_reaper_locked(idx);
    }
  }

  void abandon(const std::shared_ptr<Waiter>& w, WaitEnd why) {
    {
      std::lock_guard lk(mu);
      if (w->done) return;
      w->done = true;
      std::erase(waiters, w);
      waiters_changed_locked();
    }
    w->complete(why, 0);
  }

  // Waits, in turn, for a slot that is not busy; deadline max() waits for as
  // long as it takes. `internal` lets close() wait after closing began.
  asio::awaitable<std::tuple<WaitEnd, std::size_t>> wait_slot(Clock::time_point deadline, bool internal) {
    auto exec = co_await asio::this_coro::executor;
    asio::steady_timer timer(exec);
    auto waiter = std::make_shared<Waiter>();
    std::weak_ptr<PoolState> weak = shared_from_this();
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitEnd, std::size_t)>(
        [&](auto handler) {
          auto cslot = asio::get_associated_cancellation_slot(handler);
          auto hex = asio::get_associated_executor(handler);
          auto work = asio::prefer(hex, asio::execution::outstanding_work.tracked);
          waiter->complete = [h = std::move(handler), cslot, work](WaitEnd e, std::size_t i) mutable {
            asio::post(work, [h = std::move(h), cslot, e, i]() mutable {
              if (cslot.is_connected()) cslot.clear();
              std::move(h)(e, i);
            });
          };
          std::unique_lock lk(mu);
          if (closing && !internal) {
            waiter->done = true;
            lk.unlock();
            waiter->complete(WaitEnd::closed, 0);
            return;
          }
          if (waiters.empty()) {
            if (auto idx = free_slot_locked()) {
              slots[*idx].state = Slot::State::busy;
              waiter->done = true;
              lk.unlock();
              waiter->complete(WaitEnd::granted, *idx);
              return;
            }
          }
          waiters.push_back(waiter);
          waiters_changed_locked();
          if (deadline != Clock::time_point::max()) {
            timer.expires_at(deadline);
            timer.async_wait([weak, waiter](const boost::system::error_code& ec) {
              if (ec) return;
              if (auto s = weak.lock()) s->abandon(waiter, WaitEnd::timed_out);
            });
          }
          if (cslot.is_connected()) {
            cslot.assign([weak, waiter](asio::cancellation_type t) {
              if (t == asio::cancellation_type::none) return;
              if (auto s = weak.lock()) s->abandon(waiter, WaitEnd::cancelled);
            });
          }
        },
        asio::use_awaitable);
    timer.cancel();
    co_return result;
  }

  // Gives a held slot back: its connection becomes idle (or, past its
  // lifetime, is retired) and the next waiter gets the slot.
  void give_back(std::size_t idx) {
    After after;
    bool retire_it = false;
    {
      std::lock_guard lk(mu);
      auto& s = slots[idx];
      auto now = opts.clock();
      if (!s.conn) {
        s.state = Slot::State::empty;
        hand_off_locked(idx, after);
      } else if (now - s.conn->created >= opts.max_lifetime) {
        retire_it = true;  // stays busy until closed
      } else {
        s.conn->idle_since = now;
        s.state = Slot::State::idle;
        hand_off_locked(idx, after);
      }
    }
    run(after);
    if (retire_it) asio::co_spawn(ex, retire(shared_from_this(), idx), asio::detached);
  }

  // Closes the connection of a held slot, on its worker.
  asio::awaitable<void> close_conn(std::size_t idx) {
    std::unique_ptr<PooledConn> conn;
    {
      std::lock_guard lk(mu);
      conn = std::move(slots[idx].conn);
    }
    if (!conn) co_return;
    auto shut = [&conn] { conn->db.reset(); };
    co_await conn->worker.call(shut);
    conn.reset();  // joins the worker, which has nothing left to do
  }

  static asio::awaitable<void> retire(std::shared_ptr<PoolState> self, std::size_t idx) {
    co_await self->close_conn(idx);
    After after;
    {
      std::lock_guard lk(self->mu);
      self->slots[idx].state = Slot::State::empty;
      self->hand_off_locked(idx, after);
    }
    run(after);
  }

  asio::awaitable<DbResult<PooledConn*>> open_conn(std::size_t idx) {
    std::unique_ptr<PooledConn> pc;
    try {
      pc = std::make_unique<PooledConn>();
    } catch (const std::system_error& e) {
      co_return std::unexpected(DbError{DbError::Kind::worker, e.code().value(), e.code().message(), {}});
    }
    auto open = [this] { return Connection::open(connect); };
    auto db = co_await pc->worker.call(open);
    if (!db) co_return std::unexpected(std::move(db.error()));
    pc->db = std::move(*db);
    pc->created = pc->idle_since = opts.clock();
    auto* raw = pc.get();
    std::lock_guard lk(mu);
    slots[idx].conn = std::move(pc);
    co_return raw;
  }

  // Holds a slot during acquisition and gives it back unless a lease took it.
  struct Hold {
    std::shared_ptr<PoolState> s;
    std::size_t idx;
    bool armed = true;
    Hold(std::shared_ptr<PoolState> st, std::size_t i) : s(std::move(st)), idx(i) {}
    Hold(const Hold&) = delete;
    ~Hold() {
      if (armed) s->give_back(idx);
    }
  };

  asio::awaitable<DbResult<Lease>> acquire() {
    auto self = shared_from_this();
    const auto start = opts.clock();
    const auto deadline = Clock::now() + opts.acquire_timeout;
    // A free slot with nobody ahead is taken at once: no timer, no waiter.
    std::optional<std::size_t> granted;
    {
      std::lock_guard lk(mu);
      if (!closing && waiters.empty()) {
        granted = free_slot_locked();
        if (granted) slots[*granted].state = Slot::State::busy;
      }
    }
    if (!granted) {
      auto [end, i] = co_await wait_slot(deadline, false);
      switch (end) {
        case WaitEnd::granted:
          break;
        case WaitEnd::timed_out:
          co_return std::unexpected(DbError::timed_out());
        case WaitEnd::closed:
          co_return std::unexpected(DbError::closed());
        case WaitEnd::cancelled:
          throw boost::system::system_error(asio::error::operation_aborted);
      }
      granted = i;
    }
    const std::size_t idx = *granted;
    Hold hold(self, idx);
    PooledConn* conn = nullptr;
    {
      std::lock_guard lk(mu);
      conn = slots[idx].conn.get();
    }
    if (conn) {
      // An idle connection past its limits is closed, not reused; one that
      // fails the check (left inside a transaction by its last borrower) is
      // replaced. The check only reads the handle's state, and nothing runs
      // on an idle connection, so it needs no trip to the worker.
      bool usable = !expired(*conn, opts.clock()) && !conn->db->in_transaction();
      if (!usable) {
        co_await close_conn(idx);
        conn = nullptr;
      }
    }
    if (!conn) {
      auto opened = co_await open_conn(idx);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      conn = *opened;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(opts.clock() - start);
    if (took > opts.slow_acquire) {
      base::log::warn(kTarget, "acquired connection, but time to acquire exceeded slow threshold",
                      {{"elapsed_ms", static_cast<std::int64_t>(took.count())},
                       {"slow_threshold_ms", static_cast<std::int64_t>(opts.slow_acquire.count())}});
    }
    hold.armed = false;
    co_return Lease(self, idx, conn);
  }

  // An idle connection's worker wakes the reaper when the connection is due.
  void arm_reaper_locked(std::size_t idx) {
    auto& c = *slots[idx].conn;
    auto due = std::min(c.idle_since + opts.idle_timeout, c.created + opts.max_lifetime);
    auto at = std::chrono::steady_clock::now() + std::max(Clock::duration::zero(), due - opts.clock());
    std::weak_ptr<PoolState> weak = shared_from_this();
    c.worker.set_alarm(at, [weak] {
      if (auto s = weak.lock()) s->reap();
    });
  }

  void reap() {
    std::vector<std::size_t> due;
    {
      std::lock_guard lk(mu);
      auto now = opts.clock();
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].state == Slot::State::idle && expired(*slots[i].conn, now)) {
          slots[i].state = Slot::State::busy;
          due.push_back(i);
        }
      }
    }
    for (auto i : due) asio::co_spawn(ex, retire(shared_from_this(), i), asio::detached);
  }

  asio::awaitable<void> close() {
    std::deque<std::shared_ptr<Waiter>> failed;
    bool wait_only = false;
    {
      std::lock_guard lk(mu);
      if (closed) co_return;
      wait_only = closing;
      if (!closing) {
        closing = true;
        failed.swap(waiters);
        waiters_changed_locked();
        for (auto& w : failed) w->done = true;
      }
    }
    if (wait_only) {
      // Another close() is under way: wait for it to finish.
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [&](auto handler) {
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            std::unique_lock lk(mu);
            auto done = [h = std::move(handler), work]() mutable { asio::post(work, std::move(h)); };
            if (closed) {
              lk.unlock();
              done();
              return;
            }
            close_waiters.push_back(std::move(done));
          },
          asio::use_awaitable);
      co_return;
    }
    for (auto& w : failed) w->complete(WaitEnd::closed, 0);
    // Take every slot in turn, as borrowed connections come back.
    for (std::size_t n = 0; n < slots.size(); ++n) {
      auto [end, idx] = co_await wait_slot(Clock::time_point::max(), true);
      if (end != WaitEnd::granted) continue;
      co_await close_conn(idx);
      std::lock_guard lk(mu);
      slots[idx].state = Slot::State::retired;
    }
    std::vector<std::move_only_function<void()>> waiting;
    {
      std::lock_guard lk(mu);
      closed = true;
      waiting.swap(close_waiters);
    }
    for (auto& f : waiting) f();
  }
};

}  // namespace detail

Lease::~Lease() {
  if (conn_) state_->give_back(slot_);
}

bool Lease::others_waiting() const { return state_->waiting.load(std::memory_order_relaxed) != 0; }

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (conn_) state_->give_back(slot_);
    state_ = std::move(o.state_);
    slot_ = o.slot_;
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}

asio::awaitable<DbResult<Pool>> Pool::connect(ConnectOptions connect, PoolOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::PoolState>(std::move(connect), std::move(options), ex);
  {
    auto first = co_await state->acquire();
    if (!first) co_return std::unexpected(std::move(first.error()));
  }
  co_return Pool(std::move(state));
}

asio::awaitable<DbResult<Lease>> Pool::acquire() const {
  auto state = state_;
  co_return co_await state->acquire();
}

asio::awaitable<void> Pool::close() const {
  auto state = state_;
  co_await state->close();
}

void Pool::reap() const { state_->reap(); }

std::size_t Pool::size() const {
  std::lock_guard lk(state_->mu);
  return static_cast<std::size_t>(
      std::count_if(state_->slots.begin(), state_->slots.end(), [](const auto& s) { return s.conn != nullptr; }));
}

std::size_t Pool::idle() const {
  std::lock_guard lk(state_->mu);
  return static_cast<std::size_t>(std::count_if(state_->slots.begin(), state_->slots.end(), [](const auto& s) {
    return s.state == detail::Slot::State::idle;
  }));
}

detail::PooledConn::~PooledConn() {
  if (!db) return;
  if (worker.on_this_thread()) {
    // Released from the worker's own alarm: close here, the thread ends by itself.
    db.reset();
    return;
  }
  // Close on the worker thread; the worker's destructor then drains and joins.
  auto* p = &db;
  worker.post([p] { p->reset(); });
}

}  // namespace core::profile
