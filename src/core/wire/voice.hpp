#pragma once
// The gateway's answer to joining a voice channel.
#include <string>

#include "json/record.hpp"

namespace core::wire {

// The host's answer to the client's voice.join.
struct VoiceJoined {
  std::string guild_id;
  std::string channel_id;
  std::string lk_token;  // for the voice media server, handed on unchanged
  std::string lk_path;
  friend bool operator==(const VoiceJoined&, const VoiceJoined&) = default;
  friend constexpr auto json_record(json::tag<VoiceJoined>) {
    return json::record("VoiceJoined", json::field("guild_id", &VoiceJoined::guild_id),
                        json::field("channel_id", &VoiceJoined::channel_id),
                        json::field("lk_token", &VoiceJoined::lk_token), json::field("lk_path", &VoiceJoined::lk_path));
  }
};

}  // namespace core::wire
