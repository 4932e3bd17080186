#pragma once
// The voice controller's two report filters. Both are called with the
// controller's state locked, and take the current instant from the caller.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace core::voice {

using Instant = std::chrono::steady_clock::time_point;

// What the filters need to know of the voice connection.
struct VoiceGate {
  bool connected = false;
  bool self_muted = false;
};

// Speaking reports: at most 4 "on" (5 "off") in any second, never two "on"
// in a row, an "off" only after an "on", and no "on" while self-muted.
class SpeakingLimiter {
 public:
  bool allow(bool on, Instant now, const VoiceGate& gate);

  // Whether the last accepted report turned speaking on (false while unknown).
  bool last_on() const noexcept { return last_on_; }
  // A report that could not be delivered: its time still counts.
  void restore_last(bool on) noexcept { last_on_ = on; }
  // A new session starts unknown, with an empty window.
  void reset() noexcept {
    recent_.clear();
    last_on_ = false;
  }

 private:
  std::deque<Instant> recent_;
  bool last_on_ = false;
};

// Round-trip reports: the first passes; later ones need 11 ms of change and
// 5 s since the last report.
class RttReporter {
 public:
  bool allow(std::uint32_t rtt_ms, Instant now, const VoiceGate& gate);

  // A new session's first report goes out whatever it says.
  void reset() noexcept { last_at_.reset(); }

 private:
  std::optional<std::uint32_t> last_rtt_;
  std::optional<Instant> last_at_;
};

}  // namespace core::voice
