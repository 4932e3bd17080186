#pragma once
// The client's one voice session: which voice channel of which guild host
// the user is in, the token and URL with which the pages reach that host's
// media server, and the user's own voice flags. It handles no media itself.
//
// The controller lives behind the core's voice lock; every method here is
// called with that lock held and reaches the hosts, the relay and the bus
// only through the ports it is handed, so it can be driven by fakes.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/events/events.hpp"
#include "core/sync/clock.hpp"
#include "core/view/common.hpp"
#include "core/view/state.hpp"
#include "core/voice/exchange.hpp"
#include "core/voice/limits.hpp"

namespace core::voice {

// A pages' voice.rejoin is refused this long after the last counted attempt,
inline constexpr std::chrono::seconds kRejoinPause{5};
// and this long when that attempt failed.
inline constexpr std::chrono::seconds kRejoinPauseAfterFailure{30};

// Where the pages reach the media server for one session.
struct MediaEndpoint {
  std::string session_id;
  std::string relay_url;
  std::optional<std::string> route_key;  // the relay's session key, none without a relay
};

// The session in progress.
struct ActiveVoice {
  std::string host;  // the origin as the pages gave it
  std::string guild_id;
  std::string channel_id;
  std::string session_id;
  std::string relay_url;
  std::optional<std::string> route_key;
  std::string lk_token;
};

// The last channel joined, with the user's flags, to come back to.
struct VoiceMemory {
  std::string host;
  std::string guild_id;
  std::string channel_id;
  bool self_mute = false;
  bool self_deaf = false;
  bool mic_error = false;
};

// What the pages receive of a session (the route key stays behind).
view::VoiceSession clone_session(const ActiveVoice& active);

class MediaLocator {
 public:
  virtual ~MediaLocator() = default;
  virtual std::expected<MediaEndpoint, CoreError> locate(std::string_view host) = 0;
  virtual void release(std::string_view route_key) = 0;
};

class VoiceEventSink {
 public:
  virtual ~VoiceEventSink() = default;
  virtual void emit(events::CoreEvent event) = 0;
};

struct VoicePorts {
  VoiceHostPort& host;
  MediaLocator& media;
  VoiceEventSink& events;
  sync::Clock& clock;
};

// What the gateway watch did with one guild.ready.
enum class GatewayReadyAction : std::uint8_t { NotInVoice, OtherHost, Rebound, AskedRejoin };
std::string_view to_string(GatewayReadyAction a) noexcept;

class VoiceController {
 public:
  using Session = std::expected<view::VoiceSession, CoreError>;
  using Done = std::expected<void, CoreError>;

  asio::awaitable<Session> join(VoicePorts ports, view::GuildRef guild, std::string channel_id);
  asio::awaitable<void> leave(VoicePorts ports);
  Done set_state(VoicePorts ports, bool self_mute, bool self_deaf, bool mic_error);
  Done speaking(VoicePorts ports, bool on);
  Done rtt(VoicePorts ports, std::uint32_t rtt_ms);
  asio::awaitable<Session> rejoin(VoicePorts ports);

  // A reconnect of a gateway: the flags again when the host still has the
  // user in the channel, else the pages are asked to rejoin.
  asio::awaitable<GatewayReadyAction> on_gateway_ready(VoicePorts ports, const events::GuildReady& ready);

  // Ends the session in progress, telling the host only when `notify`.
  asio::awaitable<void> end_active(VoicePorts ports, bool notify);

  const std::optional<ActiveVoice>& active() const noexcept { return active_; }
  const std::optional<VoiceMemory>& memory() const noexcept { return memory_; }

 private:
  VoiceGate gate() const noexcept { return VoiceGate{active_.has_value(), memory_ && memory_->self_mute}; }
  void emit_state(VoicePorts& ports, view::VoiceConnState state, std::optional<CoreError> error = std::nullopt);

  SpeakingLimiter speaking_;
  RttReporter rtt_;
  std::optional<ActiveVoice> active_;
  std::optional<VoiceMemory> memory_;
  std::optional<sync::Clock::time_point> rejoin_at_;
  bool rejoin_ok_ = false;
};

}  // namespace core::voice
