#pragma once
// One thread that runs the jobs of one database connection, in order, and
// hands each result back to the awaiting coroutine on that coroutine's own
// executor.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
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

  // Runs fn on the worker at `at` unless a job comes first; replaces any
  // alarm set before. Used to close an idle connection when it is due,
  // without holding timer work on the caller's context.
  void set_alarm(std::chrono::steady_clock::time_point at, std::move_only_function<void()> fn);

  // Runs fn() on this worker. The coroutine stays suspended until the result
  // is back, so fn may refer to its locals.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> call(F& fn) {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          // Tracked work keeps the caller's context running until the answer is back.
          auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          post([&, handler = std::move(handler), work = std::move(work)]() mutable {
            try {
              if constexpr (std::is_void_v<R>) {
                fn();
              } else {
                result.emplace(fn());
              }
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(work, std::move(handler));
          });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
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
