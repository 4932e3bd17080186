/*
 * Implements the waits on real time and on hand-moved time. A manual wait puts a Waiter in the
 * list under the mutex and then suspends on that waiter's channel; advance() and advance_to_next()
 * move now_ and send to the channels that are due, and the resumed wait takes its own entry out.
 * Changes to the list, the flags and the time are followed by a notify on changed_, so that a
 * thread blocked in wait_for_sleepers() counts again.
 */
#include "core/sync/clock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace core::sync {

using boost::system::error_code;

asio::awaitable<bool> Clock::sleep_for(duration d) { co_return co_await sleep_until(now() + d); }

namespace {
// A cancellation that came while no wait was pending.
asio::awaitable<bool> already_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}
}  // namespace

asio::awaitable<bool> SteadyClock::sleep_until(time_point at) {
  if (co_await already_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

std::shared_ptr<Clock> steady_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

// The wake-up travels through a buffered, thread-safe channel: a wake sent
// before the waiter started receiving is kept, not lost.
struct ManualClock::Waiter {
  using Channel = asio::experimental::concurrent_channel<void(error_code)>;
  Waiter(asio::any_io_executor ex, time_point t) : at(t), channel(std::move(ex), 1) {}
  time_point at;
  bool woken = false;  // under the clock's mutex
  Channel channel;
};

ManualClock::~ManualClock() {
  std::lock_guard lock(mu_);
  for (auto& w : waiters_) w->channel.close();
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

asio::awaitable<bool> ManualClock::sleep_until(time_point at) {
  if (co_await already_cancelled()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex, at);
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insertion: an advance() has either moved now_ already,
    // which is seen here, or comes later and finds the waiter in the list.
    if (at <= now_) co_return true;
    waiters_.push_back(waiter);
  }
  changed_.notify_all();
  error_code ec;
  co_await waiter->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  bool woken = false;
  {
    // The entry leaves the list whether the wait was woken or cancelled. Until then a woken waiter
    // is still listed, which is why the counts skip entries with woken set.
    std::lock_guard lock(mu_);
    woken = waiter->woken;
    waiters_.remove(waiter);
  }
  changed_.notify_all();
  // When a cancellation and a wake-up race, an error from the receive wins and the answer is
  // false.
  co_return woken && !ec;
}

// The caller must hold mu_. The flag limits each waiter to one send, so the one-slot buffer has
// room for it.
void ManualClock::wake_due_locked() {
  for (auto& w : waiters_) {
    if (w->woken || w->at > now_) continue;
    w->woken = true;
    w->channel.try_send(error_code{});
  }
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
    wake_due_locked();
  }
  changed_.notify_all();
}

void ManualClock::advance_to_next() {
  {
    std::lock_guard lock(mu_);
    std::optional<time_point> next;
    for (const auto& w : waiters_)
      if (!w->woken && (!next || w->at < *next)) next = w->at;
    // With waits due at 5 s and 10 s and the time at 0 s, this moves to 5 s only; waits that share
    // that instant wake together.
    if (next && *next > now_) now_ = *next;
    wake_due_locked();
  }
  changed_.notify_all();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The wait gives up mu_ while it blocks, so sleeps can register meanwhile.
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                                  [](const auto& w) { return !w->woken; })) >= n;
  });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->woken; }));
}

std::vector<Clock::time_point> ManualClock::deadlines() const {
  std::vector<time_point> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : waiters_)
      if (!w->woken) out.push_back(w->at);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace core::sync
