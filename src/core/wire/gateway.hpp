#pragma once
// The guild host's gateway: the frames the client writes (ClientOp), the
// frames it reads (ServerOp, with the dispatched guild events) and the one
// entry point that turns a received text into a GatewayFrame. These are the
// wire events; the event the pages receive is core::events::GuildEvent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "core/wire/client.hpp"
#include "core/wire/guild.hpp"
#include "core/wire/invite.hpp"
#include "core/wire/message.hpp"
#include "core/wire/voice.hpp"
#include "json/record.hpp"
#include "json/secret.hpp"
#include "json/secret_text.hpp"
#include "net/api_error.hpp"

namespace core::wire::gateway {

// ---------------------------------------------------------------------------
// Payloads of the host's operations.

struct Hello {
  std::string nonce;
  std::uint32_t ttl_s = 0;
  std::uint32_t heartbeat_s = 0;
  std::uint32_t proto = 0;             // the host's protocol version
  std::uint32_t min_client_proto = 0;  // the oldest client protocol it accepts
  friend bool operator==(const Hello&, const Hello&) = default;
  friend constexpr auto json_record(json::tag<Hello>) {
    return json::record("Hello", json::field("nonce", &Hello::nonce), json::field("ttl_s", &Hello::ttl_s),
                        json::field("heartbeat_s", &Hello::heartbeat_s), json::field("proto", &Hello::proto),
                        json::field("min_client_proto", &Hello::min_client_proto));
  }
};

struct Notice {
  bool admin_readable = false;
  friend bool operator==(const Notice&, const Notice&) = default;
  friend constexpr auto json_record(json::tag<Notice>) {
    return json::record("Notice", json::field("admin_readable", &Notice::admin_readable));
  }
};

struct Ready {
  base::SecretString guild_session;  // stored, and sent back in "resume"
  std::int64_t session_expires_at = 0;
  std::string user_id;
  std::vector<GuildFull> guilds;
  Notice notice;
  std::string origin;
  std::uint32_t proto = 0;
  std::uint32_t min_client_proto = 0;
  friend bool operator==(const Ready& a, const Ready& b) {
    return a.guild_session.view() == b.guild_session.view() && a.session_expires_at == b.session_expires_at &&
           a.user_id == b.user_id && a.guilds == b.guilds && a.notice == b.notice && a.origin == b.origin &&
           a.proto == b.proto && a.min_client_proto == b.min_client_proto;
  }
  friend constexpr auto json_record(json::tag<Ready>) {
    return json::record("Ready", json::field("guild_session", &Ready::guild_session),
                        json::field("session_expires_at", &Ready::session_expires_at),
                        json::field("user_id", &Ready::user_id), json::field("guilds", &Ready::guilds),
                        json::field("notice", &Ready::notice), json::field("origin", &Ready::origin),
                        json::field("proto", &Ready::proto),
                        json::field("min_client_proto", &Ready::min_client_proto));
  }
};

struct NonceGrant {
  std::string nonce;
  std::uint32_t ttl_s = 0;
  friend bool operator==(const NonceGrant&, const NonceGrant&) = default;
  friend constexpr auto json_record(json::tag<NonceGrant>) {
    return json::record("NonceGrant", json::field("nonce", &NonceGrant::nonce),
                        json::field("ttl_s", &NonceGrant::ttl_s));
  }
};

struct Reidentified {
  std::int64_t session_expires_at = 0;
  friend bool operator==(const Reidentified&, const Reidentified&) = default;
  friend constexpr auto json_record(json::tag<Reidentified>) {
    return json::record("Reidentified", json::field("session_expires_at", &Reidentified::session_expires_at));
  }
};

struct ReauthRequired {
  std::uint32_t grace_s = 0;
  friend bool operator==(const ReauthRequired&, const ReauthRequired&) = default;
  friend constexpr auto json_record(json::tag<ReauthRequired>) {
    return json::record("ReauthRequired", json::field("grace_s", &ReauthRequired::grace_s));
  }
};

struct HeartbeatAck {
  friend bool operator==(const HeartbeatAck&, const HeartbeatAck&) = default;
};

// ---------------------------------------------------------------------------
// Guild event payloads that no other record owns.

struct GuildCreated {
  GuildFull guild;
  friend bool operator==(const GuildCreated&, const GuildCreated&) = default;
  friend constexpr auto json_record(json::tag<GuildCreated>) {
    return json::record("GuildCreated", json::field("guild", &GuildCreated::guild));
  }
};

// What a channel, message or invite deletion, or an unpin, names.
struct Deleted {
  std::string id;
  std::string guild_id;
  std::optional<std::string> channel_id;
  friend bool operator==(const Deleted&, const Deleted&) = default;
  friend constexpr auto json_record(json::tag<Deleted>) {
    return json::record("Deleted", json::field("id", &Deleted::id), json::field("guild_id", &Deleted::guild_id),
                        json::field("channel_id", &Deleted::channel_id));
  }
};

struct TypingEvent {
  std::string guild_id;
  std::string channel_id;
  std::string user_id;
  friend bool operator==(const TypingEvent&, const TypingEvent&) = default;
  friend constexpr auto json_record(json::tag<TypingEvent>) {
    return json::record("TypingEvent", json::field("guild_id", &TypingEvent::guild_id),
                        json::field("channel_id", &TypingEvent::channel_id),
                        json::field("user_id", &TypingEvent::user_id));
  }
};

struct MemberRemoved {
  std::string guild_id;
  std::string user_id;
  friend bool operator==(const MemberRemoved&, const MemberRemoved&) = default;
  friend constexpr auto json_record(json::tag<MemberRemoved>) {
    return json::record("MemberRemoved", json::field("guild_id", &MemberRemoved::guild_id),
                        json::field("user_id", &MemberRemoved::user_id));
  }
};

// ---------------------------------------------------------------------------
// A dispatched guild event: the alternative's index is the event (several
// events share a payload record), its name is event_names[index].

using WireEventPayload = std::variant<GuildCreated, Guild, Channel, Channel, Deleted, Message, Message, Deleted,
                                      TypingEvent, Member, Member, MemberRemoved, RoleInfo, Invite, Deleted,
                                      VoiceState, SpeakingEvent, Message, Deleted>;

inline constexpr std::string_view event_names[] = {
    "guild.create",  "guild.update",   "channel.create", "channel.update", "channel.delete",
    "message.create", "message.update", "message.delete", "typing.start",   "member.add",
    "member.update", "member.remove",  "role.update",    "invite.create",  "invite.delete",
    "voice.state",   "voice.speaking", "message.pin",    "message.unpin"};
static_assert(std::size(event_names) == std::variant_size_v<WireEventPayload>);

// The events by name, as the indices of their alternatives.
namespace event {
enum Kind : std::size_t {
  GuildCreate, GuildUpdate, ChannelCreate, ChannelUpdate, ChannelDelete, MessageCreate, MessageUpdate,
  MessageDelete, TypingStart, MemberAdd, MemberUpdate, MemberRemove, RoleUpdate, InviteCreate, InviteDelete,
  VoiceStateChange, VoiceSpeaking, MessagePin, MessageUnpin, Count
};
}  // namespace event
static_assert(event::Count == std::size(event_names));

struct WireGuildEvent {
  WireEventPayload payload;
  std::string_view name() const noexcept { return event_names[payload.index()]; }
  friend bool operator==(const WireGuildEvent&, const WireGuildEvent&) = default;
};

struct Dispatch {
  std::uint64_t s = 0;  // the host's number on every dispatched event
  WireGuildEvent event;
  friend bool operator==(const Dispatch&, const Dispatch&) = default;
};

// ---------------------------------------------------------------------------
// ServerOp: the alternative's index is the operation, named by op_names.

using ServerOpPayload = std::variant<Hello, Ready, Dispatch, NonceGrant, Reidentified, ReauthRequired, HeartbeatAck,
                                     VoiceJoined, net::ApiError>;

inline constexpr std::string_view op_names[] = {"hello",           "ready",         "dispatch",
                                                "nonce",           "reidentified",  "reauth_required",
                                                "heartbeat_ack",   "voice.joined",  "error"};
static_assert(std::size(op_names) == std::variant_size_v<ServerOpPayload>);

struct ServerOp {
  ServerOpPayload payload;
  std::string_view name() const noexcept { return op_names[payload.index()]; }
  friend bool operator==(const ServerOp&, const ServerOp&) = default;
};

// The whole text as a ServerOp: object form ({"op", "d"} in either order,
// other members skipped) or array form [name, payload].
std::expected<ServerOp, json::Error> decode_server_op(std::string_view text);

// ---------------------------------------------------------------------------
// The outcome of one received frame. The three skips are no failures: the
// gateway logs and drops them, so a newer host can talk to this client.

inline constexpr std::size_t kNameCut = 64;  // Unicode scalars kept of a name

struct UnknownOp {
  std::string name;
  friend bool operator==(const UnknownOp&, const UnknownOp&) = default;
};
struct UnknownEvent {
  std::string name;
  friend bool operator==(const UnknownEvent&, const UnknownEvent&) = default;
};
struct UnreadableEvent {
  std::string name;
  std::string detail;  // "<category> at column <n>"
  friend bool operator==(const UnreadableEvent&, const UnreadableEvent&) = default;
};

using GatewayFrame = std::variant<ServerOp, UnknownOp, UnknownEvent, UnreadableEvent>;

std::expected<GatewayFrame, json::Error> decode_frame(std::string_view text);

// "Io", "Syntax", "Data" or "Eof": what kind of fault a decode failure is.
std::string_view error_category(const json::Error& e) noexcept;

// The first `n` Unicode scalars of a UTF-8 text.
std::string_view cut_scalars(std::string_view s, std::size_t n) noexcept;

// ---------------------------------------------------------------------------
// ClientOp: what the client writes. Ops without payload are tag types.

struct Identify {
  base::SecretString token;                // identity token for this host
  std::optional<std::string> invite_code;  // written as null when absent
  std::optional<ClientInfo> client;        // left out when absent
  friend constexpr auto json_record(json::tag<Identify>) {
    return json::record("Identify", json::field("token", &Identify::token),
                        json::field("invite_code", &Identify::invite_code),
                        json::field("client", &Identify::client, json::omit_if_none));
  }
};
struct Resume {
  base::SecretString guild_session;
  std::optional<ClientInfo> client;
  friend constexpr auto json_record(json::tag<Resume>) {
    return json::record("Resume", json::field("guild_session", &Resume::guild_session),
                        json::field("client", &Resume::client, json::omit_if_none));
  }
};
struct NonceRequest {};
struct Reidentify {
  base::SecretString token;
  friend constexpr auto json_record(json::tag<Reidentify>) {
    return json::record("Reidentify", json::field("token", &Reidentify::token));
  }
};
struct Heartbeat {};
struct ChannelRef {
  std::string channel_id;
  friend constexpr auto json_record(json::tag<ChannelRef>) {
    return json::record("ChannelRef", json::field("channel_id", &ChannelRef::channel_id));
  }
};
struct VoiceLeave {};
struct VoiceStateSet {
  bool self_mute = false;
  bool self_deaf = false;
  bool mic_error = false;
  friend constexpr auto json_record(json::tag<VoiceStateSet>) {
    return json::record("VoiceStateSet", json::field("self_mute", &VoiceStateSet::self_mute),
                        json::field("self_deaf", &VoiceStateSet::self_deaf),
                        json::field("mic_error", &VoiceStateSet::mic_error));
  }
};
struct Speaking {
  bool on = false;
  friend constexpr auto json_record(json::tag<Speaking>) {
    return json::record("Speaking", json::field("on", &Speaking::on));
  }
};
struct Rtt {
  std::uint32_t rtt_ms = 0;
  friend constexpr auto json_record(json::tag<Rtt>) { return json::record("Rtt", json::field("rtt_ms", &Rtt::rtt_ms)); }
};

// typing (5) and voice.join (6) share the ChannelRef payload.
using ClientOpPayload = std::variant<Identify, Resume, NonceRequest, Reidentify, Heartbeat, ChannelRef, ChannelRef,
                                     VoiceLeave, VoiceStateSet, Speaking, Rtt>;
inline constexpr std::string_view client_op_names[] = {
    "identify", "resume",      "nonce.request", "reidentify",     "heartbeat", "typing",
    "voice.join", "voice.leave", "voice.state",   "voice.speaking", "voice.rtt"};
static_assert(std::size(client_op_names) == std::variant_size_v<ClientOpPayload>);
inline constexpr std::size_t kTypingOp = 5;
inline constexpr std::size_t kVoiceJoinOp = 6;
static_assert(client_op_names[kTypingOp] == "typing" && client_op_names[kVoiceJoinOp] == "voice.join");

struct ClientOp {
  ClientOpPayload payload;

  static ClientOp identify(base::SecretString token, std::optional<std::string> invite_code,
                           std::optional<ClientInfo> client);
  static ClientOp resume(base::SecretString guild_session, std::optional<ClientInfo> client);
  static ClientOp nonce_request();
  static ClientOp reidentify(base::SecretString token);
  static ClientOp heartbeat();
  static ClientOp typing(std::string channel_id);
  static ClientOp voice_join(std::string channel_id);
  static ClientOp voice_leave();
  static ClientOp voice_state(bool self_mute, bool self_deaf, bool mic_error);
  static ClientOp voice_speaking(bool on);
  static ClientOp voice_rtt(std::uint32_t rtt_ms);

  std::string_view name() const noexcept { return client_op_names[payload.index()]; }
  // Compact: "op" first, then "d" for ops that carry a payload. The text
  // may hold a token, so it lives in wiping storage.
  json::SecretText encode() const;
};

inline ClientInfo make_client_info(std::string version) { return ClientInfo{std::move(version), kProtocolVersion}; }

}  // namespace core::wire::gateway
