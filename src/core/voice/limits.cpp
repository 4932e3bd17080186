/*
 * Decides which speaking and round-trip reports may go out, and remembers a report only once it is
 * accepted.
 */
#include "core/voice/limits.hpp"

namespace core::voice {

bool SpeakingLimiter::allow(bool on, Instant now, const VoiceGate& gate) {
  using namespace std::chrono_literals;
  if (!gate.connected) return false;
  if (on ? (gate.self_muted || last_on_) : !last_on_) return false;
  while (!recent_.empty() && now - recent_.front() >= 1s) recent_.pop_front();
  // An on needs a free place among four, an off among five, so speaking can still be ended after
  // four reports.
  if (recent_.size() >= (on ? 4u : 5u)) return false;
  recent_.push_back(now);
  last_on_ = on;
  return true;
}

bool RttReporter::allow(std::uint32_t rtt_ms, Instant now, const VoiceGate& gate) {
  using namespace std::chrono_literals;
  if (!gate.connected) return false;
  if (last_rtt_ && last_at_) {
    // Subtracts the smaller from the larger, as unsigned values would wrap.
    const auto diff = rtt_ms > *last_rtt_ ? rtt_ms - *last_rtt_ : *last_rtt_ - rtt_ms;
    if (diff < 11 || now - *last_at_ < 5s) return false;
  }
  last_rtt_ = rtt_ms;
  last_at_ = now;
  return true;
}

}  // namespace core::voice
