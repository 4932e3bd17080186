#pragma once
// The asynchronous runtime: N threads, each running an io_context of its own,
// and one blocking pool for work that must not stall them (SQLite, files,
// name lookups, codecs).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

namespace asio = boost::asio;

// The process-wide blocking pool, created on first use.
asio::thread_pool& blocking_pool();

// Asks the scheduler to give the calling thread short turns on a processor:
// for a thread that runs a few microseconds at a time and then sleeps, so
// that when every core is taken and it is woken it runs at once instead of
// after the running thread's turn. Its share of the processor stays the
// same. Kernels without such turns, or that refuse, leave it as it was.
void ask_short_turns() noexcept;

// The cores this process may run on (its affinity, as taskset sets it), at
// least one.
unsigned usable_cores() noexcept;

// A job handed from a runtime thread to another thread (the blocking pool, a
// database worker) that will answer through the caller's context: the
// runtime does not go while one is out, since the answer would land on a
// context that is gone. Taken on the caller's thread for the executor the
// answer goes to; counts nothing when that is not the context this thread
// runs for a runtime (a context run by hand, whose owner must wait instead).
// Released once the answer has been handed over and the job holds nothing
// more of that context (no tracked work either).
class Away {
 public:
  explicit Away(const asio::any_io_executor& ex);
  Away(Away&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  Away& operator=(Away&&) = delete;
  Away(const Away&) = delete;
  ~Away() { release(); }
  void release() noexcept;

  struct Count;

 private:
  Count* count_ = nullptr;
};

// Work spawned on an executor of the runtime stays on that executor's thread
// (unless it moves itself), so a task and the sockets it made never hand
// completions to another thread; tasks are spread over the threads by taking
// the executors in turn.
class Runtime {
 public:
  // threads == 0: one per hardware thread.
  explicit Runtime(unsigned threads = 0);
  // Stops and joins the threads, waits for the jobs still out (Away) to hand
  // their answers back, then drops what is queued.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The next thread's executor, in turn.
  asio::any_io_executor executor();
  unsigned threads() const noexcept { return running_; }

  // Lets the workers return once no work is left, and joins them. The
  // contexts live on until the runtime goes.
  void shutdown();

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
  unsigned running_ = 0;
};

// True when the executor's context is run by one thread only (a runtime
// thread): what runs on it never runs at once with anything else on it.
bool one_thread(const asio::any_io_executor& ex);

// What a call ended with, kept to be handed to the one who waits for it: its
// value (or, for void, that it returned) or the exception it threw.
template <class R>
class Outcome {
 public:
  template <class F>
  void capture(F& fn) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value_ = true;
      } else {
        value_.emplace(fn());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  template <class... A>
  void set(A&&... a) {
    if constexpr (std::is_void_v<R>) {
      value_ = true;
    } else {
      value_.emplace(std::forward<A>(a)...);
    }
  }
  void fail(std::exception_ptr e) noexcept { error_ = std::move(e); }
  bool done() const noexcept { return error_ || static_cast<bool>(value_); }
  // Rethrows the exception, or gives the value (moved out).
  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  std::exception_ptr error_;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value_{};
};

// GCC 12 destroys an aggregate temporary (a lambda closure, a struct built
// with braces) twice when it is created inside a co_await expression. A
// callable that owns something must therefore be named before it is awaited:
//   auto job = [path = std::move(p)] { ... };
//   co_await base::run_blocking(job);
// Closures that only capture references or plain values may stay inline.
template <class F>
inline constexpr bool inline_callable_ok =
    std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>;

// Hands a job to post(job), which must run it once on some other thread,
// and resumes the awaiting coroutine on its own executor with fn's result
// (or its exception). The coroutine stays suspended meanwhile, so fn may
// refer to its locals; the caller's context counts the job as outstanding
// work until the answer is back.
template <class Post, class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_via(Post post, Fn& fn) {
  using R = std::invoke_result_t<Fn&>;
  Outcome<R> outcome;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        Away away(ex);
        post([&, ex = std::move(ex), handler = std::move(handler), work = std::move(work),
              away = std::move(away)]() mutable {
          outcome.capture(fn);
          // The work count travels with the resumption and is released on the
          // caller's context: once the handler may have run, the context may
          // be gone, so nothing here may touch it again.
          asio::dispatch(ex, [handler = std::move(handler), work = std::move(work)]() mutable {
            auto held = std::move(work);
            std::move(handler)();
          });
          away.release();
        });
      },
      asio::use_awaitable);
  co_return outcome.take();
}

namespace detail {
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking_on(asio::thread_pool& pool, Fn fn) {
  auto post = [&pool](auto job) { asio::post(pool, std::move(job)); };
  co_return co_await run_via(post, fn);
}
}  // namespace detail

// Runs fn on the given pool and resumes the awaiting coroutine on its own
// executor with fn's result (or its exception). An lvalue callable is copied.
template <class F, class Fn = std::remove_cvref_t<F>>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(asio::thread_pool& pool, F&& fn) {
  static_assert(inline_callable_ok<F>,
                "name this callable before co_await (GCC 12 destroys aggregate temporaries in co_await twice)");
  return detail::run_blocking_on<Fn>(pool, Fn(std::forward<F>(fn)));
}

template <class F, class Fn = std::remove_cvref_t<F>>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(F&& fn) {
  static_assert(inline_callable_ok<F>,
                "name this callable before co_await (GCC 12 destroys aggregate temporaries in co_await twice)");
  return detail::run_blocking_on<Fn>(blocking_pool(), Fn(std::forward<F>(fn)));
}

}  // namespace base
