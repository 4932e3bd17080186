#pragma once
// One thread that runs the jobs of one database connection, in order, and
// hands each result back to the awaiting coroutine on that coroutine's own
// executor.
#include "base/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace core::profile {

namespace asio = boost::asio;

class Worker {
 public:
  // Starts the thread; throws std::system_error when it cannot.
  Worker();
  // Runs what is queued, then joins.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(std::move_only_function<void()> job);
  bool on_this_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

  // Runs fn on the worker at `at` unless a job comes first; replaces any
  // alarm set before. Used to close an idle connection when it is due,
  // without holding timer work on the caller's context.
  void set_alarm(std::chrono::steady_clock::time_point at, std::move_only_function<void()> fn);

  // Runs fn() on this worker. The coroutine stays suspended until the result
  // is back, so fn may refer to its locals.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> call(F& fn) {
    auto to_worker = [this](auto job) { post(std::move(job)); };
    co_return co_await base::run_via(to_worker, fn);
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> jobs;
    bool stopping = false;
    std::optional<std::chrono::steady_clock::time_point> alarm_at;
    std::move_only_function<void()> alarm;
  };
  static void loop(std::shared_ptr<Queue> q);

  // Shared with the thread, so that a worker released from one of its own
  // jobs can let the thread finish on its own.
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace core::profile
