#pragma once
// A thread's own wait for a processor: how long it was ready to run while
// others had its cores. Unlike the machine's load, it tells whether the cores
// this thread may use are wanted by someone else, whatever the rest of the
// machine does and whatever time a virtual machine loses to its host.
#include <chrono>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace core::profile {

struct RunWait {
  std::uint64_t wait_ns = 0;  // ready to run, not running
  std::uint64_t turns = 0;    // times it got a processor
};

// The figures of a thread's schedstat file ("<on-cpu ns> <run-queue wait ns>
// <turns>\n"); nullopt when the text is not that.
std::optional<RunWait> parse_run_wait(std::string_view text) noexcept;

// Whether a wait that went from `before` to `after` over `elapsed` means the
// thread's cores are wanted by others: it waited more than a few wake-ups'
// worth in all, for a fair part of the time, and more on average for each
// turn it got than a wake-up on an idle processor waits (in a virtual
// machine those add up: a thread that sleeps and wakes for every statement
// can wait a fifth of the time that way).
bool cores_contended(const RunWait& before, const RunWait& after, std::chrono::nanoseconds elapsed) noexcept;

// Whether a gap of `gap` in a thread's busy wait, during which its wait went
// from `before` to `after`, was another thread's turn on its core (the wait
// grew by about as much, beyond what its wake-ups since `before` may have
// waited) rather than time the host took from the whole virtual processor
// (it did not grow).
bool gap_was_wait(const RunWait& before, const RunWait& after, std::chrono::nanoseconds gap) noexcept;

// This thread's wait, read from its own schedstat file (kept open on the
// thread, one read each); nullopt where the kernel does not tell.
std::optional<RunWait> own_run_wait() noexcept;

// How long every wait sleeps at once after a thread of ours was kept from its
// core. A sleeping wait cannot tell whether the cores are still wanted (it is
// woken first), so only the next awake one tells, and if the cores still are,
// it costs its thread a time slice. So the hold grows fourfold, up to `kMax`,
// when the cores are wanted again soon after it ends, and is short again once
// they were not for a while: two threads of ours that the kernel put on one
// core for a moment cost a few milliseconds of sleeping waits, a machine that
// stays busy one slice every `kMax`.
class BusyHold {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMin{10};
  static constexpr std::chrono::milliseconds kMax{2000};
  static constexpr int kGrowth = 4;
  // Soon after a hold ended, the cores wanted again mean it was too short.
  static constexpr std::chrono::milliseconds kRelapse{100};

  // A thread of ours was kept from its core at `now`.
  void mark(Clock::time_point now);
  bool holds(Clock::time_point now) const noexcept {
    return now.time_since_epoch().count() < until_.load(std::memory_order_relaxed);
  }

 private:
  std::mutex mu_;
  Clock::duration hold_{0};
  std::atomic<Clock::rep> until_{0};
};

}  // namespace core::profile
