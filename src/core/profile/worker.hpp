#pragma once
// One thread that runs the jobs of one database connection, in order, and
// hands each result back to the awaiting coroutine on that coroutine's own
// executor.
#include "base/runtime.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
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

  // Queues job; true when other jobs were already waiting for the worker.
  bool post(std::move_only_function<void()> job);
  bool on_this_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

  // Runs fn on the worker at `at` unless a job comes first; replaces any
  // alarm set before. Used to close an idle connection when it is due,
  // without holding timer work on the caller's context.
  void set_alarm(std::chrono::steady_clock::time_point at, std::move_only_function<void()> fn);

  // Runs fn() on this worker and gives its result (or rethrows its
  // exception); fn may refer to the caller's locals. The caller first waits
  // on its own thread: awake for a few microseconds, which is how long a
  // single statement takes (waking a sleeping thread costs more than the
  // statement), unless every core is taken; then asleep for a millisecond
  // or so (to the next clock tick), woken by the worker itself, so that the
  // answer costs one wake-up and no trip through the caller's executor. Only
  // then does the coroutine suspend, to be resumed on its own executor.
  // It suspends at once when other jobs are queued before its own, or when
  // `may_spin` is false (others want the thread: the caller's pool has
  // borrowers waiting), so that the thread goes to them instead.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> call(F& fn, bool may_spin = true) {
    using R = std::invoke_result_t<F&>;
    // Lives in this frame: the frame outlasts the job, because the coroutine
    // neither returns nor resumes before the worker is done with it.
    Handoff h;
    base::Outcome<R> outcome;
    const auto ex = co_await asio::this_coro::executor;
    auto job = [&h, &fn, &outcome, away = base::Away(ex)]() mutable {
      outcome.capture(fn);
      h.finish();
      away.release();
    };
    const bool queued_behind = post(std::move(job));
    const bool wait_here = may_spin && !queued_behind;
    if (!wait_here || !((!busy() && !beside_worker() && h.spin()) || h.sleep(caller_sleep()))) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [&h](auto handler) {
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            h.resume = [handler = std::move(handler), work = std::move(work)]() mutable {
              asio::post(work, std::move(handler));
            };
            // The job may have ended since spin() gave up: then nobody else resumes us.
            if (!h.park()) std::exchange(h.resume, nullptr)();
          },
          asio::use_awaitable);
    }
    co_return outcome.take();
  }

 private:
  // How long the caller waits on its thread for a job, and the worker for
  // the next job, before sleeping. The worker's wait halves each time the
  // next job came later than its whole wait (down to none, when jobs come
  // seldom or several callers take turns) and is whole again once one
  // comes within it.
  static std::chrono::microseconds caller_spin() noexcept;
  static std::chrono::microseconds worker_spin() noexcept;
  // How long the caller then sleeps on its thread before it suspends.
  static std::chrono::microseconds caller_sleep() noexcept;

  // When every core is taken, a thread that waits awake is only one more to
  // share them, and when it is put aside, whoever it waits for (or who waits
  // for it) waits a whole time slice, while one that sleeps is woken first
  // (the more so with short turns, see base::ask_short_turns). So then every
  // wait sleeps at once.
  using Clock = std::chrono::steady_clock;
  // True while every wait sleeps at once: lately a thread of ours waited for
  // its core while others had it (each thread looks at its own wait, see
  // cpu_wait.hpp; where the kernel does not tell, a wait was preempted).
  static bool busy() noexcept;
  // The worker's own wait for its next job sleeps at once.
  static bool worker_sleeps() noexcept;
  // A wait's looks at the clock `gap` apart: true when another thread had its
  // core in between (the wait then gives up, and every wait sleeps at once
  // from then on for a while). A gap that the host took from a virtual
  // processor is none.
  static bool preempted(Clock::duration gap, Clock::time_point now) noexcept;
  // When a sleep of at least `limit` from now ends: at the first clock tick
  // after that, where the kernel tells the tick. A sleep that ends with the
  // tick arms no timer of its own on its processor: arming and cancelling one
  // for every statement costs microseconds (in a virtual machine each is a
  // trip to the host), as much as the statement itself.
  static Clock::time_point sleep_deadline(std::chrono::microseconds limit) noexcept;
  // The processor this thread runs on; -1 where unknown.
  static int current_cpu() noexcept;
  // True when this thread runs where the worker last ran: a wait awake here
  // would only keep the worker from running the job (the kernel wakes a
  // thread beside the one that woke it, and may leave the two there).
  bool beside_worker() const noexcept {
    const int cpu = current_cpu();
    return cpu >= 0 && cpu == queue_->worker_cpu.load(std::memory_order_relaxed);
  }
  // Sleeps until *word differs from `expected`, a wake-up or `until`.
  static void sleep_on(std::atomic<int>& word, int expected, Clock::time_point until) noexcept;
  // Wakes the thread sleeping on *word; the word may be gone by then.
  static void wake_on(std::atomic<int>* word) noexcept;
  // Whether the caller can sleep on its thread at all here.
  static bool can_sleep() noexcept;

  // The meeting point of a caller and its job.
  struct Handoff {
    enum : int { running, parked, sleeping, done };
    std::atomic<int> state{running};
    std::move_only_function<void()> resume;

    // On the worker, after the job: resumes the caller if it waits asleep.
    void finish() {
      std::atomic<int>* word = &state;  // the caller's frame may go once `done` is seen
      switch (state.exchange(done, std::memory_order_acq_rel)) {
        case parked: {
          auto r = std::move(resume);
          r();
          break;
        }
        case sleeping:
          wake_on(word);
          break;
        default:
          break;
      }
    }
    // Sleeps on the caller's thread until the job ends (true) or `limit`,
    // and up to a clock tick more, passes (false, and the job may still end
    // at any time).
    bool sleep(std::chrono::microseconds limit) {
      if (!can_sleep()) return false;
      int expected = running;
      if (!state.compare_exchange_strong(expected, sleeping, std::memory_order_acq_rel)) return true;
      const auto until = sleep_deadline(limit);
      while (state.load(std::memory_order_acquire) == sleeping && Clock::now() < until) sleep_on(state, sleeping, until);
      expected = sleeping;
      return !state.compare_exchange_strong(expected, running, std::memory_order_acq_rel);
    }
    // True when the job ended within the caller's wait.
    bool spin() const { return spin_until([this] { return state.load(std::memory_order_acquire) == done; }, caller_spin()); }
    // Marks the caller asleep; false when the job has already ended.
    bool park() {
      int expected = running;
      return state.compare_exchange_strong(expected, parked, std::memory_order_acq_rel);
    }
  };

  // Busy-waits up to `limit` for ready(); gives its last answer. Gives up
  // early, and marks the machine busy, when the wait was preempted.
  template <class Ready>
  static bool spin_until(Ready ready, std::chrono::microseconds limit) {
    auto last = Clock::now();
    const auto until = last + limit;
    for (unsigned i = 1;; ++i) {
      if (ready()) return true;
      if (i % 64 == 0) {
        const auto now = Clock::now();
        if (preempted(now - last, now)) return ready();
        if (now >= until) return ready();
        last = now;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> jobs;
    // Set with a job (or the stop) queued, so the worker can wait for one
    // without the lock.
    std::atomic<bool> pending{false};
    bool stopping = false;
    // When the last job was queued.
    std::chrono::steady_clock::time_point posted_at{};
    // Where the last job was queued, and where the worker last ran.
    std::atomic<int> poster_cpu{-1};
    std::atomic<int> worker_cpu{-1};
    // The worker waits on `cv` for a job; it was confined to the poster's
    // processor for its wake-up (see post()).
    bool asleep = false;
    bool confined = false;
    std::shared_ptr<struct WorkerPlace> place;  // set by the worker before its first wait
    std::optional<std::chrono::steady_clock::time_point> alarm_at;
    std::move_only_function<void()> alarm;
  };
  static void loop(std::shared_ptr<Queue> q);
  // Confines the sleeping worker to `cpu`, so that its wake-up lands there;
  // true when it did. With q.mu held.
  static bool confine(Queue& q, int cpu) noexcept;
  // Lets the worker run on all its processors again.
  static void release_confinement(Queue& q) noexcept;

  // Shared with the thread, so that a worker released from one of its own
  // jobs can let the thread finish on its own.
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace core::profile
