#pragma once
// A source of time for the long-lived tasks: what time it is and a wait
// until a given instant. Production code uses the steady clock; tests hand a
// ManualClock to a task so that thirty-second heartbeats and back-offs pass
// in an instant and every pending wait can be looked at.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace core::sync {

namespace asio = boost::asio;

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // True once `at` has come; false when the wait was cancelled first.
  virtual asio::awaitable<bool> sleep_until(time_point at) = 0;

  asio::awaitable<bool> sleep_for(duration d);
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> sleep_until(time_point at) override;
};

// The process's steady clock, shared.
std::shared_ptr<Clock> steady_clock();

// Time stands still until the test moves it. Waits may start on any executor;
// advance() may be called from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
  ~ManualClock() override;

  time_point now() const override;
  asio::awaitable<bool> sleep_until(time_point at) override;

  // Moves time on and wakes every wait whose instant has come.
  void advance(duration d);
  // Moves time to the earliest pending wait (when there is one) and wakes it.
  void advance_to_next();

  // Blocks the calling thread until at least n waits are pending, or the
  // real-time limit passes; answers whether they are.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::size_t sleepers() const;
  // The instants the pending waits wait for, earliest first.
  std::vector<time_point> deadlines() const;

 private:
  struct Waiter;
  void wake_due_locked();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  time_point now_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace core::sync
