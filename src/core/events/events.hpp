/*
 * Describes the notifications as plain structs and joins them in one variant, CoreEvent, that is
 * written as a single tagged JSON object. Each struct gives its JSON members through a json_record
 * friend, and CoreEvent gives the tag texts through json_union. A kind therefore stands in three
 * places that must agree: its struct, its slot in CoreEventKind, and the text at the same position
 * in the tag list. Events for a guild are wrapped a second time, as a document with its own name
 * and payload that guild_event_doc builds.
 */
#pragma once
// The notifications that the core sends to the pages unasked, tagged `type`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/view/common.hpp"
#include "core/view/docs.hpp"
#include "core/view/state.hpp"
#include "core/view/status.hpp"
#include "json/tagged.hpp"
#include "core/error.hpp"
#include "core/wire/guild.hpp"
#include "core/wire/profile.hpp"
#include "json/record.hpp"

namespace core::events {

using view::GuildEventDoc;

struct SessionChanged {
  view::ProfileStatus status;
  std::optional<view::SessionView> session;  // null when nobody is logged in
  friend bool operator==(const SessionChanged&, const SessionChanged&) = default;
  // Being a friend defined inside the class, it is found only by argument-dependent lookup through
  // json::tag<SessionChanged>; the unused parameter exists for that. The session field has no omit
  // option, so a missing session is written as null and the key stays.
  friend constexpr auto json_record(json::tag<SessionChanged>) {
    return json::record("SessionChanged", json::field("status", &SessionChanged::status),
                        json::field("session", &SessionChanged::session));
  }
};

struct ProfileUpdated {
  wire::Profile profile;
  friend bool operator==(const ProfileUpdated&, const ProfileUpdated&) = default;
  friend constexpr auto json_record(json::tag<ProfileUpdated>) {
    return json::record("ProfileUpdated", json::field("profile", &ProfileUpdated::profile));
  }
};

struct HostConnection {
  std::string host;
  view::HostConnState state = view::HostConnState::Connecting;
  // Written as null when empty, unlike retry_at_ms, whose omit_if_none drops the key. A ready host
  // without error thus ends in "error":null with nothing after it.
  std::optional<CoreError> error;
  std::optional<std::int64_t> retry_at_ms;  // left out when no retry is scheduled
  friend bool operator==(const HostConnection&, const HostConnection&) = default;
  friend constexpr auto json_record(json::tag<HostConnection>) {
    return json::record("HostConnection", json::field("host", &HostConnection::host),
                        json::field("state", &HostConnection::state), json::field("error", &HostConnection::error),
                        json::field("retry_at_ms", &HostConnection::retry_at_ms, json::omit_if_none));
  }
};

struct GuildReady {
  std::string host;
  std::string user_id;
  // An empty list is still written, as [].
  std::vector<wire::GuildFull> guilds;
  friend bool operator==(const GuildReady&, const GuildReady&) = default;
  friend constexpr auto json_record(json::tag<GuildReady>) {
    return json::record("GuildReady", json::field("host", &GuildReady::host),
                        json::field("user_id", &GuildReady::user_id), json::field("guilds", &GuildReady::guilds));
  }
};

struct GuildEvent {
  std::string host;
  // Held as generic JSON, so a new guild event needs no new struct or tag here. The outer type
  // stays "guild.event" and the inner t tells the events apart.
  GuildEventDoc event;  // {"t": ..., "d": ...}
  friend bool operator==(const GuildEvent&, const GuildEvent&) = default;
  friend constexpr auto json_record(json::tag<GuildEvent>) {
    return json::record("GuildEvent", json::field("host", &GuildEvent::host),
                        json::field("event", &GuildEvent::event));
  }
};

// {"t": name, "d": payload} as the host would have sent it; a variant of
// payloads writes the one it holds.
template <class Payload>
GuildEventDoc guild_event_doc(std::string_view name, const Payload& payload) {
  // Builds the document through the same writer calls as JSON text would need: every key is
  // followed by its value, and the object must be ended before take hands the result over. The
  // name is not checked against the payload, so the caller must pass the two that belong together.
  json::ContentWriter w;
  w.begin_object();
  w.key("t");
  w.string(name);
  w.key("d");
  // Decided at compile time by whether std::visit accepts the payload. A variant is opened and
  // only the payload it holds is written under d; the other branch is never instantiated for it,
  // nor this one for a plain struct.
  if constexpr (requires { std::visit([](const auto&) {}, payload); }) {
    std::visit([&w](const auto& p) { json::write(w, p); }, payload);
  } else {
    json::write(w, payload);
  }
  w.end_object();
  return w.take();
}

struct VoiceSessionChanged {
  view::VoiceConnState state = view::VoiceConnState::Connecting;
  std::optional<CoreError> error;
  friend bool operator==(const VoiceSessionChanged&, const VoiceSessionChanged&) = default;
  friend constexpr auto json_record(json::tag<VoiceSessionChanged>) {
    return json::record("VoiceSessionChanged", json::field("state", &VoiceSessionChanged::state),
                        json::field("error", &VoiceSessionChanged::error));
  }
};

struct VoiceRelay {
  view::VoiceSession session;
  friend bool operator==(const VoiceRelay&, const VoiceRelay&) = default;
  friend constexpr auto json_record(json::tag<VoiceRelay>) {
    return json::record("VoiceRelay", json::field("session", &VoiceRelay::session));
  }
};

struct MediaReady {
  view::MediaKind kind = view::MediaKind::Avatar;
  std::string sha256;
  friend bool operator==(const MediaReady&, const MediaReady&) = default;
  friend constexpr auto json_record(json::tag<MediaReady>) {
    return json::record("MediaReady", json::field("kind", &MediaReady::kind),
                        json::field("sha256", &MediaReady::sha256));
  }
};

// An aggregate that takes its numbers as given: UploadProgress{"n", 150, 100} keeps 150. The
// clamping to total happens only in upload_progress, so build events from live counters through
// that function.
struct UploadProgress {
  std::string nonce;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
  friend constexpr auto json_record(json::tag<UploadProgress>) {
    return json::record("UploadProgress", json::field("nonce", &UploadProgress::nonce),
                        json::field("sent", &UploadProgress::sent), json::field("total", &UploadProgress::total));
  }
};

struct UpdateRequired {
  std::string host;
  friend bool operator==(const UpdateRequired&, const UpdateRequired&) = default;
  friend constexpr auto json_record(json::tag<UpdateRequired>) {
    return json::record("UpdateRequired", json::field("host", &UpdateRequired::host));
  }
};

using CoreEventKind = std::variant<SessionChanged, ProfileUpdated, HostConnection, GuildReady, GuildEvent,
                                   VoiceSessionChanged, VoiceRelay, MediaReady, UploadProgress,
                                   UpdateRequired>;

// Written as one object whose first member `type` names the kind.
struct CoreEvent : CoreEventKind {
  using CoreEventKind::CoreEventKind;
  // Names the plain std::variant base without copying it, for std::get and std::visit; the
  // reference lives as long as the event.
  const CoreEventKind& kind() const noexcept { return *this; }

  // The texts are matched to the variant by position alone: slot 0, SessionChanged, is
  // "session.changed", and slot 9, UpdateRequired, is "update.required". A kind added or moved in
  // CoreEventKind needs the same change here, or events go out under a wrong type. The type_name
  // function reads this list too.
  friend constexpr auto json_union(json::tag<CoreEvent>) {
    return json::tagged("type", {"session.changed", "profile.updated", "host.connection", "guild.ready",
                                 "guild.event", "voice.session", "voice.relay", "media.ready", "upload.progress",
                                 "update.required"});
  }
};

// The `type` text of the event's kind: "session.changed", ...
std::string_view type_name(const CoreEvent& e) noexcept;

// Appends the event's JSON text (compact, members in declaration order).
void serialize(const CoreEvent& e, std::string& out);

// An upload.progress event; `sent` never passes `total`.
CoreEvent upload_progress(std::string nonce, std::uint64_t sent, std::uint64_t total);

}  // namespace core::events
