#include "core/profile/worker.hpp"

#include "core/profile/cpu_wait.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

namespace core::profile {

namespace {
constexpr std::chrono::microseconds kCallerSpin{30};
constexpr std::chrono::microseconds kWorkerSpin{50};
constexpr std::chrono::microseconds kCallerSleep{1000};
// Looks at the clock this far apart were preempted in between (unpreempted,
// they come a microsecond or two apart).
constexpr std::chrono::microseconds kPreempted{20};
// Every worker's waits sleep at once for a while after a thread of ours was
// kept from its core: it is the machine that is busy, not one of them.
BusyHold busy_hold;
}  // namespace

std::chrono::microseconds Worker::caller_spin() noexcept { return kCallerSpin; }
std::chrono::microseconds Worker::worker_spin() noexcept { return kWorkerSpin; }
std::chrono::microseconds Worker::caller_sleep() noexcept { return kCallerSleep; }

namespace {

// How often a thread looks at its own wait for a processor: a look is a
// read of a small kernel file, a microsecond or two.
constexpr std::chrono::milliseconds kLookPeriod{2};
// A thread's questions this far apart are not one spell of statements: if
// its wait grew by most of the time in between, it was kept from its core
// then (a stall that no look within a spell sees); if not, it went on with
// something else or slept.
constexpr std::chrono::milliseconds kSpell{1};
// Questions further apart than this tell nothing of each other: a thread
// that asks this seldom never reads.
constexpr std::chrono::milliseconds kSeldom{20};

struct WaitLook {
  RunWait wait;
  std::chrono::steady_clock::time_point at{};        // of the last look
  std::chrono::steady_clock::time_point asked_at{};  // the last question
  bool known = false;                                // `wait` is recent
  bool absent = false;                               // the kernel does not tell
};
thread_local WaitLook wait_look;

// Whether this thread's cores were wanted by others lately, looking again
// once a period of a spell of awake waits has passed, at once after a gap of
// `gap` in one, and when a question comes a while after the last; nullopt
// where the kernel does not tell.
std::optional<bool> cores_taken(std::chrono::steady_clock::time_point now,
                                std::optional<std::chrono::steady_clock::duration> gap = std::nullopt) noexcept {
  auto& l = wait_look;
  if (l.absent) return std::nullopt;
  if (!gap) {
    const auto since = now - l.asked_at;
    l.asked_at = now;
    // While waits sleep, a thread's waits are its wake-ups, which tell
    // nothing either way; awake again, it starts afresh.
    if (since > kSeldom || busy_hold.holds(now)) {
      l.known = false;
      return false;
    }
    if (since > kSpell) {
      gap = now - l.at;
    } else if (l.known && now - l.at < kLookPeriod) {
      return false;
    }
  }
  const auto wait = own_run_wait();
  if (!wait) {
    l.absent = true;
    return std::nullopt;
  }
  const bool taken = l.known && (gap ? gap_was_wait(l.wait, *wait, *gap) : cores_contended(l.wait, *wait, now - l.at));
  l.wait = *wait;
  l.at = now;
  l.known = true;
  return taken;
}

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

int Worker::current_cpu() noexcept {
#if defined(__linux__)
  return ::sched_getcpu();  // read from the thread's rseq area, no system call
#else
  return -1;
#endif
}

bool Worker::busy() noexcept {
  const auto now = Clock::now();
  if (cores_taken(now).value_or(false)) busy_hold.mark(now);
  return busy_hold.holds(now);
}

bool Worker::worker_sleeps() noexcept { return busy(); }

bool Worker::preempted(Clock::duration gap, Clock::time_point now) noexcept {
  if (gap < kPreempted) return false;
  // Either another thread had the core or the host took the whole virtual
  // processor for a while; only the first is a reason to stop waiting awake.
  if (!cores_taken(now, gap).value_or(true)) return false;
  busy_hold.mark(now);
  return true;
}

// The worker's thread and the processors it may use.
struct WorkerPlace {
#if defined(__linux__)
  pid_t tid = ::gettid();
  cpu_set_t allowed{};
  bool known = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0;
#endif
};

bool Worker::confine(Queue& q, int cpu) noexcept {
#if defined(__linux__)
  const WorkerPlace* p = q.place.get();
  if (!p || !p->known || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &p->allowed)) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(p->tid, sizeof one, &one) == 0;
#else
  (void)q;
  (void)cpu;
  return false;
#endif
}

void Worker::release_confinement(Queue& q) noexcept {
#if defined(__linux__)
  const WorkerPlace* p = q.place.get();
  if (p && p->known) ::sched_setaffinity(0, sizeof p->allowed, &p->allowed);
#else
  (void)q;
#endif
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
    const auto now = std::chrono::steady_clock::now();
    queue_->posted_at = now;
    const int cpu = current_cpu();
    queue_->poster_cpu.store(cpu, std::memory_order_relaxed);
    // When every core is taken both sides of a hand-off sleep, and a wake-up
    // onto another processor costs more than the statement (twice: the
    // answer comes back the same way), while one onto the waker's own is
    // cheap and the pair then stays together. So a sleeping worker is woken
    // beside its caller.
    if (queue_->asleep && !queue_->confined && cpu >= 0 && cpu != queue_->worker_cpu.load(std::memory_order_relaxed) &&
        busy_hold.holds(now))
      queue_->confined = confine(*queue_, cpu);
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
  {
    auto place = std::make_shared<WorkerPlace>();
    std::lock_guard lk(q->mu);
    q->place = std::move(place);
  }
  auto spin = worker_spin();
  for (;;) {
    std::move_only_function<void()> job;
    bool unconfine = false;
    const auto idle_from = std::chrono::steady_clock::now();
    // Jobs often come in quick succession (one caller's statements): catch
    // the next one before going to sleep, unless they have stopped doing so
    // lately; then the wait would only keep a CPU from others.
    // Nor beside the caller that queued the last one: it would keep that
    // caller from queuing the next.
    const int cpu = current_cpu();
    if (spin.count() > 0 && !worker_sleeps() && (cpu < 0 || cpu != q->poster_cpu.load(std::memory_order_relaxed)))
      spin_until([&] { return q->pending.load(std::memory_order_acquire); }, spin);
    {
      std::unique_lock lk(q->mu);
      auto ready = [&] { return q->stopping || !q->jobs.empty(); };
      while (!ready()) {
        q->asleep = true;
        if (!q->alarm_at) {
          q->cv.wait(lk);
        } else if (q->cv.wait_until(lk, *q->alarm_at) == std::cv_status::timeout && !ready() && q->alarm_at &&
                   std::chrono::steady_clock::now() >= *q->alarm_at) {
          q->alarm_at.reset();
          job = std::move(q->alarm);
          break;
        }
      }
      q->asleep = false;
      unconfine = std::exchange(q->confined, false);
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
    // It runs where it was woken; its next wake-up may go anywhere again.
    if (unconfine) release_confinement(*q);
    q->worker_cpu.store(current_cpu(), std::memory_order_relaxed);
    job();
  }
}

}  // namespace core::profile
