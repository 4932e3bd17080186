#include "core/profile/worker.hpp"

namespace core::profile {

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
  auto spin = kWorkerSpin;
  for (;;) {
    std::move_only_function<void()> job;
    const auto idle_from = std::chrono::steady_clock::now();
    // Jobs often come in quick succession (one caller's statements): catch
    // the next one before going to sleep, unless they have stopped doing so
    // lately; then the wait would only keep a CPU from others.
    if (spin.count() > 0) spin_until([&] { return q->pending.load(std::memory_order_acquire); }, spin);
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
        spin = q->posted_at - idle_from <= kWorkerSpin ? kWorkerSpin : spin / 2;
      }
      if (q->jobs.empty() && !q->stopping) q->pending.store(false, std::memory_order_relaxed);
    }
    job();
  }
}

}  // namespace core::profile
