#include "core/profile/cpu_wait.hpp"

#include <algorithm>
#include <charconv>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace core::profile {

namespace {
// Less than this in all is a few wake-ups or a kernel thread's moment.
constexpr std::chrono::microseconds kLeast{250};
// The share of the time spent waiting that counts as contended.
constexpr unsigned kShareDivisor = 8;
// The average wait for each turn that does: more than a wake-up takes (5 to
// 10 us where a virtual processor must first be woken by its host). A thread
// with short turns beside CPU hogs waits about 35 us a turn.
constexpr std::chrono::microseconds kTurnWait{25};
}  // namespace

std::optional<RunWait> parse_run_wait(std::string_view text) noexcept {
  auto field = [&text]() -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return v;
  };
  auto space = [&text] {
    if (!text.starts_with(' ')) return false;
    text.remove_prefix(1);
    return true;
  };
  if (!field() || !space()) return std::nullopt;
  const auto wait = field();
  if (!wait || !space()) return std::nullopt;
  const auto turns = field();
  if (!turns || !(text.empty() || text == "\n")) return std::nullopt;
  return RunWait{*wait, *turns};
}

bool cores_contended(const RunWait& before, const RunWait& after, std::chrono::nanoseconds elapsed) noexcept {
  if (after.wait_ns <= before.wait_ns || elapsed.count() <= 0) return false;
  const std::uint64_t grew = after.wait_ns - before.wait_ns;
  const std::uint64_t turns = after.turns > before.turns ? after.turns - before.turns : 1;
  const auto span = static_cast<std::uint64_t>(elapsed.count());
  const auto least = static_cast<std::uint64_t>(std::chrono::nanoseconds(kLeast).count());
  const auto per_turn = static_cast<std::uint64_t>(std::chrono::nanoseconds(kTurnWait).count());
  return grew >= least && grew >= span / kShareDivisor && grew / turns >= per_turn;
}

bool gap_was_wait(const RunWait& before, const RunWait& after, std::chrono::nanoseconds gap) noexcept {
  if (after.wait_ns <= before.wait_ns || gap.count() <= 0) return false;
  const std::uint64_t turns = after.turns > before.turns ? after.turns - before.turns : 1;
  // What the wake-ups since the last look may have waited does not count.
  const auto wakes = turns * static_cast<std::uint64_t>(std::chrono::nanoseconds(kTurnWait).count());
  return after.wait_ns - before.wait_ns >= wakes + static_cast<std::uint64_t>(gap.count()) / 2;
}

void BusyHold::mark(Clock::time_point now) {
  std::lock_guard lk(mu_);
  const Clock::time_point until{Clock::duration(until_.load(std::memory_order_relaxed))};
  if (now >= until) {
    const bool relapse = hold_.count() > 0 && now - until < kRelapse;
    hold_ = relapse ? std::min<Clock::duration>(hold_ * kGrowth, kMax) : Clock::duration(kMin);
  }
  until_.store(std::max(until, now + hold_).time_since_epoch().count(), std::memory_order_relaxed);
}

std::optional<RunWait> own_run_wait() noexcept {
#if defined(__linux__)
  // Per thread: /proc/thread-self names the thread that opens it.
  struct File {
    int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local File file;
  if (file.fd < 0) return std::nullopt;
  char text[96];
  const auto n = ::pread(file.fd, text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  return parse_run_wait({text, static_cast<std::size_t>(n)});
#else
  return std::nullopt;
#endif
}

}  // namespace core::profile
