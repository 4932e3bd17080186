#pragma once
// A guild host's guild records: the guild, its channels, roles, members and
// voice presence. One declaration per record serves the host answers read
// straight from text, the gateway payloads read from buffered trees, the
// stored guild index and the pages.
//
// Presence: a plain member is required; a bare std::optional may be null or
// absent but keeps its place in the array form and is written as null; a
// defaulted optional may also be cut off the end of the array form and is
// left out when it holds nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/shared_text.hpp"
#include "json/record.hpp"
#include "json/shared_text.hpp"

namespace core::wire {

// The kind of a channel. Instances may add kinds: every other name reads as Unknown.
enum class ChannelKind : std::uint8_t { Text, Voice, Category, Unknown };
constexpr auto json_enum(json::tag<ChannelKind>) {
  using enum ChannelKind;
  return json::enumeration<ChannelKind>(
      {{Text, "text"}, {Voice, "voice"}, {Category, "category"}, {Unknown, "unknown"}}, Unknown);
}

// One role's permission override inside a channel.
struct ChannelOverride {
  std::string role_id;
  std::uint64_t allow = 0;
  std::uint64_t deny = 0;
  friend bool operator==(const ChannelOverride&, const ChannelOverride&) = default;
  friend constexpr auto json_record(json::tag<ChannelOverride>) {
    return json::record("ChannelOverride", json::field("role_id", &ChannelOverride::role_id),
                        json::field("allow", &ChannelOverride::allow, json::decimal),
                        json::field("deny", &ChannelOverride::deny, json::decimal));
  }
};

struct Channel {
  // Shared texts: a state snapshot's channel that an event changes is
  // copied whole, and these are the parts the event leaves as they were.
  base::SharedText id;
  base::SharedText guild_id;
  ChannelKind kind = ChannelKind::Text;
  base::SharedText name;
  std::int32_t position = 0;
  std::optional<std::string> last_message_id;
  std::optional<std::vector<ChannelOverride>> overrides;  // none is not an empty list
  std::optional<std::string> parent_id;                   // the category; none at the top level
  std::optional<std::string> color;                       // a colour name, as the host sent it
  friend bool operator==(const Channel&, const Channel&) = default;
  friend constexpr auto json_record(json::tag<Channel>) {
    return json::record("Channel", json::field("id", &Channel::id), json::field("guild_id", &Channel::guild_id),
                        json::field("kind", &Channel::kind), json::field("name", &Channel::name),
                        json::field("position", &Channel::position),
                        json::field("last_message_id", &Channel::last_message_id, json::defaulted(), json::omit_if_none),
                        json::field("overrides", &Channel::overrides, json::defaulted(), json::omit_if_none),
                        json::field("parent_id", &Channel::parent_id, json::defaulted(), json::omit_if_none),
                        json::field("color", &Channel::color, json::defaulted(), json::omit_if_none));
  }
};

struct RoleInfo {
  std::string id;
  std::string guild_id;
  std::string name;
  std::uint32_t color = 0;
  std::int32_t position = 0;
  std::uint64_t perms = 0;  // travels as a decimal string
  friend bool operator==(const RoleInfo&, const RoleInfo&) = default;
  friend constexpr auto json_record(json::tag<RoleInfo>) {
    return json::record("RoleInfo", json::field("id", &RoleInfo::id), json::field("guild_id", &RoleInfo::guild_id),
                        json::field("name", &RoleInfo::name), json::field("color", &RoleInfo::color),
                        json::field("position", &RoleInfo::position),
                        json::field("perms", &RoleInfo::perms, json::decimal));
  }
};

struct Member {
  // Shared texts: a host's lists repeat the guild's id, role ids and each
  // user's texts in every guild the user is in (see share_texts).
  base::SharedText user_id;
  base::SharedText guild_id;
  base::SharedText handle;
  base::SharedText display_name;
  base::SharedText description_md;
  std::optional<base::SharedText> avatar_sha256;
  std::vector<base::SharedText> roles;  // role ids, in the host's order
  std::int64_t joined_at = 0;
  std::optional<base::SharedText> badge;
  friend bool operator==(const Member&, const Member&) = default;
  friend constexpr auto json_record(json::tag<Member>) {
    return json::record("Member", json::field("user_id", &Member::user_id),
                        json::field("guild_id", &Member::guild_id), json::field("handle", &Member::handle),
                        json::field("display_name", &Member::display_name),
                        json::field("description_md", &Member::description_md),
                        json::field("avatar_sha256", &Member::avatar_sha256), json::field("roles", &Member::roles),
                        json::field("joined_at", &Member::joined_at),
                        json::field("badge", &Member::badge, json::defaulted(), json::omit_if_none));
  }
};

// What a member in a voice channel shares.
struct VoiceStreaming {
  bool camera = false;
  bool screen = false;
  friend bool operator==(const VoiceStreaming&, const VoiceStreaming&) = default;
  friend constexpr auto json_record(json::tag<VoiceStreaming>) {
    return json::record("VoiceStreaming", json::field("camera", &VoiceStreaming::camera),
                        json::field("screen", &VoiceStreaming::screen));
  }
};

// One member's presence in a voice channel.
struct VoiceState {
  std::string guild_id;
  std::optional<std::string> channel_id;
  std::string user_id;
  bool self_mute = false;
  bool self_deaf = false;
  bool server_mute = false;
  bool mic_error = false;
  std::optional<std::uint32_t> rtt_ms;
  std::optional<VoiceStreaming> streaming;
  friend bool operator==(const VoiceState&, const VoiceState&) = default;
  friend constexpr auto json_record(json::tag<VoiceState>) {
    return json::record("VoiceState", json::field("guild_id", &VoiceState::guild_id),
                        json::field("channel_id", &VoiceState::channel_id),
                        json::field("user_id", &VoiceState::user_id),
                        json::field("self_mute", &VoiceState::self_mute),
                        json::field("self_deaf", &VoiceState::self_deaf),
                        json::field("server_mute", &VoiceState::server_mute),
                        json::field("mic_error", &VoiceState::mic_error), json::field("rtt_ms", &VoiceState::rtt_ms),
                        json::field("streaming", &VoiceState::streaming, json::defaulted(), json::omit_if_none));
  }
};

// A member started or stopped speaking in a voice channel.
struct SpeakingEvent {
  std::string guild_id;
  std::string channel_id;
  std::string user_id;
  bool on = false;
  friend bool operator==(const SpeakingEvent&, const SpeakingEvent&) = default;
  friend constexpr auto json_record(json::tag<SpeakingEvent>) {
    return json::record("SpeakingEvent", json::field("guild_id", &SpeakingEvent::guild_id),
                        json::field("channel_id", &SpeakingEvent::channel_id),
                        json::field("user_id", &SpeakingEvent::user_id), json::field("on", &SpeakingEvent::on));
  }
};

// A guild's header.
struct Guild {
  // Shared texts: an event that changes one of a guild's lists copies the
  // guild, header and all, out of a state snapshot.
  base::SharedText id;
  base::SharedText name;
  std::optional<base::SharedText> icon_sha256;
  base::SharedText description;
  base::SharedText owner_id;
  std::optional<bool> is_default;              // none is neither true nor false
  std::optional<std::uint32_t> max_upload_mb;  // when the host states a limit
  friend bool operator==(const Guild&, const Guild&) = default;
  friend constexpr auto json_record(json::tag<Guild>) {
    return json::record("Guild", json::field("id", &Guild::id), json::field("name", &Guild::name),
                        json::field("icon_sha256", &Guild::icon_sha256),
                        json::field("description", &Guild::description), json::field("owner_id", &Guild::owner_id),
                        json::field("is_default", &Guild::is_default, json::defaulted(), json::omit_if_none),
                        json::field("max_upload_mb", &Guild::max_upload_mb, json::defaulted(), json::omit_if_none));
  }
};

// A guild with everything the client shows of it.
// A guild's lists in shared chunks: small chunks keep the copy an event
// makes of the one it changes short; members come in the thousands.
using ChannelList = base::SharedList<Channel, 1>;
using RoleList = base::SharedList<RoleInfo, 8>;
using MemberList = base::SharedList<Member, 16>;
using VoiceStateList = base::SharedList<VoiceState, 1>;

struct GuildFull {
  Guild guild;
  // A copy of the guild (a state snapshot) shares its lists whole.
  ChannelList channels;
  RoleList roles;
  MemberList members;
  VoiceStateList voice_states;
  friend bool operator==(const GuildFull&, const GuildFull&) = default;
  friend constexpr auto json_record(json::tag<GuildFull>) {
    return json::record("GuildFull", json::field("guild", &GuildFull::guild),
                        json::field("channels", &GuildFull::channels), json::field("roles", &GuildFull::roles),
                        json::field("members", &GuildFull::members),
                        json::field("voice_states", &GuildFull::voice_states));
  }
};

}  // namespace core::wire
