/*
 * Gives the pages a fixed JSON form for the host and voice connection states, a joined voice
 * session and the voice_session reply. Each type is paired with a constexpr hook that
 * argument-dependent lookup finds through json::tag, so a type and its hook must stay together in
 * one namespace or class. The records only hold values; the voice controller fills VoiceSession
 * and sends VoiceConnState with its events.
 */
#pragma once
// Voice and host connection states, and the voice session handed to the pages.
#include <cstdint>
#include <string>
#include <variant>

#include "core/view/common.hpp"
#include "json/tagged.hpp"
#include "json/record.hpp"

namespace core::view {

// A guild host's gateway connection.
enum class HostConnState : std::uint8_t { Connecting, Ready, Reconnecting, Failed, Closed };
constexpr auto json_enum(json::tag<HostConnState>) {
  using enum HostConnState;
  return json::enumeration<HostConnState>({{Connecting, "connecting"},
                                           {Ready, "ready"},
                                           {Reconnecting, "reconnecting"},
                                           {Failed, "failed"},
                                           {Closed, "closed"}});
}

// The voice connection.
enum class VoiceConnState : std::uint8_t { Connecting, Connected, Reconnecting, Left, Error };
constexpr auto json_enum(json::tag<VoiceConnState>) {
  using enum VoiceConnState;
  // The text is spelled out per value, so renaming an enumerator leaves the JSON alone, while
  // editing a string changes what the pages receive.
  return json::enumeration<VoiceConnState>({{Connecting, "connecting"},
                                            {Connected, "connected"},
                                            {Reconnecting, "reconnecting"},
                                            {Left, "left"},
                                            {Error, "error"}});
}

// A joined voice session as the pages need it to reach the media server.
struct VoiceSession {
  // clone_session fills this struct by position, and the first three fields are all strings:
  // swapping two of them still compiles but puts the token where the URL belongs.
  std::string relay_url;
  std::string lk_token;
  std::string session_id;
  GuildRef guild;
  std::string channel_id;
  friend bool operator==(const VoiceSession&, const VoiceSession&) = default;
  friend constexpr auto json_record(json::tag<VoiceSession>) {
    return json::record("VoiceSession", json::field("relay_url", &VoiceSession::relay_url),
                        json::field("lk_token", &VoiceSession::lk_token),
                        json::field("session_id", &VoiceSession::session_id),
                        json::field("guild", &VoiceSession::guild),
                        json::field("channel_id", &VoiceSession::channel_id));
  }
};

// The reply of the voice_session command, tagged `kind`.
namespace voice_relay_status {
// Has no fields and therefore no json_record; the tag alone carries the answer.
struct Unconfigured {
  friend bool operator==(const Unconfigured&, const Unconfigured&) = default;
};
struct Ready {
  std::string relay_url;
  std::string token;
  friend bool operator==(const Ready&, const Ready&) = default;
  friend constexpr auto json_record(json::tag<Ready>) {
    return json::record("VoiceRelayStatus", json::field("relay_url", &Ready::relay_url),
                        json::field("token", &Ready::token));
  }
};
struct Error {
  std::string detail;
  friend bool operator==(const Error&, const Error&) = default;
  friend constexpr auto json_record(json::tag<Error>) {
    return json::record("VoiceRelayStatus", json::field("detail", &Error::detail));
  }
};
using VoiceRelayStatus = std::variant<Unconfigured, Ready, Error>;
// The alias is only a std::variant, so lookup reaches this hook through the namespace of the
// alternatives. Names pair with alternatives by position: Ready is second and gets "ready".
constexpr auto json_union(json::tag<VoiceRelayStatus>) {
  return json::tagged("kind", {"unconfigured", "ready", "error"});
}
}  // namespace voice_relay_status
using voice_relay_status::VoiceRelayStatus;

}  // namespace core::view
