#include "core/profile/worker.hpp"

namespace core::profile {

namespace {
constexpr std::chrono::microseconds kCallerSpin{30};
constexpr std::chrono::microseconds kWorkerSpin{50};
// Looks at the clock this far apart were preempted in between (unpreempted,
// they come a microsecond or two apart).
constexpr std::chrono::microseconds kPreempted{20};
// How long waits sleep at once after a preemption: a machine that is busy
// stays so for a while, and each preemption of an awake wait costs a caller
// a time slice.
constexpr std::chrono::milliseconds kBusyHold{500};
// Until when waits sleep at once: for every worker, since it is the machine
// that is busy, not one of them.
std::atomic<std::chrono::steady_clock::rep> busy_until{0};
}  // namespace

std::chrono::microseconds Worker::caller_spin() noexcept { return kCallerSpin; }
std::chrono::microseconds Worker::worker_spin() noexcept { return kWorkerSpin; }

bool Worker::busy() noexcept {
  return Clock::now().time_since_epoch().count() < busy_until.load(std::memory_order_relaxed);
}

bool Worker::worker_sleeps() noexcept { return busy(); }

bool Worker::preempted(Clock::duration gap, Clock::time_point now) noexcept {
  if (gap < kPreempted) return false;
  busy_until.store((now + kBusyHold).time_since_epoch().count(), std::memory_order_relaxed);
  return true;
}

Worker::Worker() : queue_(std::make_shared<Queue>()), thread_([q = queue_] { loop(q); }) {}

Worker::~Worker() {
  {
    std::lock_guard lk(queue_->mu);
    queue_->stopping = true;
    queue_->pending.store(true, std::memory_order_release);
  }
  queue_->cv.notify_one();
  if (on_this_thread()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

bool Worker::post(std::move_only_function<void()> job) {
  bool behind;
  {
    std::lock_guard lk(queue_->mu);
    behind = !queue_->jobs.empty();
    queue_->jobs.push_back(std::move(job));
    queue_->posted_at = std::chrono::steady_clock::now();
    queue_->pending.store(true, std::memory_order_release);
  }
  queue_->cv.notify_one();
  return behind;
}

void Worker::set_alarm(std::chrono::steady_clock::time_point at, std::move_only_function<void()> fn) {
  bool sooner;
  {
    std::lock_guard lk(queue_->mu);
    sooner = !queue_->alarm_at || at < *queue_->alarm_at;
    queue_->alarm_at = at;
    queue_->alarm = std::move(fn);
  }
  // A later alarm needs no wake-up: the worker, waking at the earlier one,
  // finds it moved and waits again.
  if (sooner) queue_->cv.notify_one();
}

void Worker::loop(std::shared_ptr<Queue> q) {
  auto spin = worker_spin();
  for (;;) {
    std::move_only_function<void()> job;
    const auto idle_from = std::chrono::steady_clock::now();
    // Jobs often come in quick succession (one caller's statements): catch
    // the next one before going to sleep, unless they have stopped doing so
    // lately; then the wait would only keep a CPU from others.
    if (spin.count() > 0 && !worker_sleeps()) spin_until([&] { return q->pending.load(std::memory_order_acquire); }, spin);
    {
      std::unique_lock lk(q->mu);
      auto ready = [&] { return q->stopping || !q->jobs.empty(); };
      while (!ready()) {
        if (!q->alarm_at) {
          q->cv.wait(lk);
        } else if (q->cv.wait_until(lk, *q->alarm_at) == std::cv_status::timeout && !ready() && q->alarm_at &&
                   std::chrono::steady_clock::now() >= *q->alarm_at) {
          q->alarm_at.reset();
          job = std::move(q->alarm);
          break;
        }
      }
      if (!job) {
        if (q->jobs.empty()) return;
        job = std::move(q->jobs.front());
        q->jobs.pop_front();
        // Measured from the times, not from whether the spin caught it, so
        // that a sleeping worker learns too when jobs come quickly again.
        spin = q->posted_at - idle_from <= worker_spin() ? worker_spin() : spin / 2;
      }
      if (q->jobs.empty() && !q->stopping) q->pending.store(false, std::memory_order_relaxed);
    }
    job();
  }
}

}  // namespace core::profile
