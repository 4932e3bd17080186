#include "core/profile/worker.hpp"

namespace core::profile {

Worker::Worker() : queue_(std::make_shared<Queue>()), thread_([q = queue_] { loop(q); }) {}

Worker::~Worker() {
  {
    std::lock_guard lk(queue_->mu);
    queue_->stopping = true;
  }
  queue_->cv.notify_one();
  if (on_this_thread()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void Worker::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(queue_->mu);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->cv.notify_one();
}

void Worker::set_alarm(std::chrono::steady_clock::time_point at, std::move_only_function<void()> fn) {
  {
    std::lock_guard lk(queue_->mu);
    queue_->alarm_at = at;
    queue_->alarm = std::move(fn);
  }
  queue_->cv.notify_one();
}

void Worker::loop(std::shared_ptr<Queue> q) {
  for (;;) {
    std::move_only_function<void()> job;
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
      }
    }
    job();
  }
}

}  // namespace core::profile
