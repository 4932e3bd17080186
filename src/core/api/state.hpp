#pragma once
// Voice and host connection states.
#include <cstdint>
#include <string>
#include <variant>

#include "core/api/common.hpp"

namespace core::api {

// A guild host's gateway connection.
enum class HostConnState : std::uint8_t { Connecting, Ready, Reconnecting, Failed, Closed };

// The voice connection.
enum class VoiceConnState : std::uint8_t { Connecting, Connected, Reconnecting, Left, Error };

// A joined voice session as the pages need it to reach the media server.
struct VoiceSession {
  std::string relay_url;
  std::string lk_token;
  std::string session_id;
  GuildRef guild;
  std::string channel_id;
  friend bool operator==(const VoiceSession&, const VoiceSession&) = default;
};

// The reply of the voice_session command, tagged `kind`.
namespace voice_relay_status {
struct Unconfigured {
  friend bool operator==(const Unconfigured&, const Unconfigured&) = default;
};
struct Ready {
  std::string relay_url;
  std::string token;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Error {
  std::string detail;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace voice_relay_status
using VoiceRelayStatus = std::variant<voice_relay_status::Unconfigured, voice_relay_status::Ready,
                                      voice_relay_status::Error>;

}  // namespace core::api
