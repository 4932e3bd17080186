#include "core/profile/worker.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#endif

namespace core::profile {

namespace {
constexpr std::chrono::microseconds kCallerSpin{30};
constexpr std::chrono::microseconds kWorkerSpin{50};
constexpr std::chrono::microseconds kCallerSleep{1000};
// Looks at the clock this far apart were preempted in between (unpreempted,
// they come a microsecond or two apart).
constexpr std::chrono::microseconds kPreempted{20};
// Where the run queue cannot be read: how long waits sleep at once after a
// preemption. A machine that is busy stays so for a while, and each
// preemption of an awake wait costs a caller a time slice.
constexpr std::chrono::milliseconds kBusyHold{500};
// Until when waits sleep at once: for every worker, since it is the machine
// that is busy, not one of them.
std::atomic<std::chrono::steady_clock::rep> busy_until{0};
}  // namespace

std::chrono::microseconds Worker::caller_spin() noexcept { return kCallerSpin; }
std::chrono::microseconds Worker::worker_spin() noexcept { return kWorkerSpin; }
std::chrono::microseconds Worker::caller_sleep() noexcept { return kCallerSleep; }

namespace {

#if defined(__linux__)
// The threads that can run at this moment, the whole machine over (the
// fourth field of /proc/loadavg, "running/total"), beside the cores this
// process may use: read at most once a period, by whichever wait comes first.
constexpr std::chrono::milliseconds kLoadPeriod{10};

class RunQueue {
 public:
  // Whether more threads can run than there are cores; nullopt when unknown.
  std::optional<bool> every_core_taken(std::chrono::steady_clock::time_point now) noexcept {
    if (fd_ < 0) return std::nullopt;
    const auto t = now.time_since_epoch().count();
    auto last = read_at_.load(std::memory_order_relaxed);
    if (t - last >= std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLoadPeriod).count() &&
        read_at_.compare_exchange_strong(last, t, std::memory_order_relaxed)) {
      if (auto running = runnable()) full_.store(*running > cores_, std::memory_order_relaxed);
    }
    return full_.load(std::memory_order_relaxed);
  }

 private:
  std::optional<unsigned> runnable() const noexcept {
    char text[128];
    const auto n = ::pread(fd_, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    // "0.52 0.61 0.70 3/812 12345"
    const char* p = text;
    for (int field = 0; field < 3; ++field) {
      p = std::strchr(p, ' ');
      if (!p) return std::nullopt;
      ++p;
    }
    unsigned running = 0;
    const auto [end, ec] = std::from_chars(p, text + n, running);
    if (ec != std::errc() || end == p || *end != '/') return std::nullopt;
    return running;
  }

  int fd_ = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  unsigned cores_ = base::usable_cores();
  std::atomic<std::chrono::steady_clock::rep> read_at_{std::numeric_limits<std::chrono::steady_clock::rep>::min() / 2};
  std::atomic<bool> full_{false};
};

RunQueue& run_queue() {
  static RunQueue q;  // kept open for the process's life
  return q;
}
#endif

}  // namespace

bool Worker::can_sleep() noexcept {
#if defined(__linux__)
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  return true;
#else
  return false;
#endif
}

Worker::Clock::time_point Worker::sleep_deadline(std::chrono::microseconds limit) noexcept {
  const auto at_least = Clock::now() + limit;
#if defined(__linux__)
  // The coarse clock moves once a tick, so its resolution is the tick and
  // its reading the last tick; both count on CLOCK_MONOTONIC, the clock of
  // steady_clock.
  static const std::chrono::nanoseconds tick = [] {
    timespec res{};
    if (::clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return std::chrono::nanoseconds::zero();
    const std::chrono::nanoseconds t = std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
    // Only a tick that cannot stretch the limit much (250 Hz and up).
    return t <= std::chrono::milliseconds(4) ? t : std::chrono::nanoseconds::zero();
  }();
  timespec last{};
  if (tick.count() > 0 && ::clock_gettime(CLOCK_MONOTONIC_COARSE, &last) == 0) {
    auto at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                  std::chrono::seconds(last.tv_sec) + std::chrono::nanoseconds(last.tv_nsec))) +
              tick;
    if (at < at_least) at += (at_least - at + tick - Clock::duration(1)) / tick * tick;
    return at;
  }
#endif
  return at_least;
}

void Worker::sleep_on(std::atomic<int>& word, int expected, Clock::time_point until) noexcept {
#if defined(__linux__)
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the clock of steady_clock.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  const timespec abs{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // Gives back early on a wake-up, a changed word, a signal or the time; the caller looks again.
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, &abs, nullptr,
            FUTEX_BITSET_MATCH_ANY);
#else
  (void)word;
  (void)expected;
  (void)until;
#endif
}

void Worker::wake_on(std::atomic<int>* word) noexcept {
#if defined(__linux__)
  // Only the address is used: a word gone meanwhile wakes nobody of ours.
  ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  (void)word;
#endif
}

bool Worker::busy() noexcept {
  const auto now = Clock::now();
#if defined(__linux__)
  // Counted, where the kernel tells: a gap in a wait is no sign here, since
  // a virtual machine's processors lose time to the host without any thread
  // of ours wanting them.
  if (auto full = run_queue().every_core_taken(now)) return *full;
#endif
  return now.time_since_epoch().count() < busy_until.load(std::memory_order_relaxed);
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
  base::ask_short_turns();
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
