#pragma once
// The notifications that the core sends to the pages unasked, tagged `type`.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/api/common.hpp"
#include "core/api/state.hpp"
#include "core/api/status.hpp"
#include "core/error.hpp"
#include "core/wire/profile.hpp"
#include "json/tree.hpp"

namespace core::events {

// Guild records travel as the host sent them (members in text order) until
// the typed guild records take their place.
using GuildFullDoc = json::Content;
using GuildEventDoc = json::Content;

struct SessionChanged {
  api::ProfileStatus status;
  std::optional<api::SessionView> session;  // null when nobody is logged in
  friend bool operator==(const SessionChanged&, const SessionChanged&) = default;
};

struct ProfileUpdated {
  wire::Profile profile;
  friend bool operator==(const ProfileUpdated&, const ProfileUpdated&) = default;
};

struct HostConnection {
  std::string host;
  api::HostConnState state = api::HostConnState::Connecting;
  std::optional<CoreError> error;
  std::optional<std::int64_t> retry_at_ms;  // left out when no retry is scheduled
  friend bool operator==(const HostConnection&, const HostConnection&) = default;
};

struct GuildReady {
  std::string host;
  std::string user_id;
  std::vector<GuildFullDoc> guilds;
  friend bool operator==(const GuildReady&, const GuildReady&) = default;
};

struct GuildEvent {
  std::string host;
  GuildEventDoc event;  // {"t": ..., "d": ...}
  friend bool operator==(const GuildEvent&, const GuildEvent&) = default;
};

struct VoiceSessionChanged {
  api::VoiceConnState state = api::VoiceConnState::Connecting;
  std::optional<CoreError> error;
  friend bool operator==(const VoiceSessionChanged&, const VoiceSessionChanged&) = default;
};

struct VoiceRelay {
  api::VoiceSession session;
  friend bool operator==(const VoiceRelay&, const VoiceRelay&) = default;
};

struct MediaReady {
  api::MediaKind kind = api::MediaKind::Avatar;
  std::string sha256;
  friend bool operator==(const MediaReady&, const MediaReady&) = default;
};

struct UploadProgress {
  std::string nonce;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

struct UpdateRequired {
  std::string host;
  friend bool operator==(const UpdateRequired&, const UpdateRequired&) = default;
};

using CoreEventKind = std::variant<SessionChanged, ProfileUpdated, HostConnection, GuildReady, GuildEvent,
                                   VoiceSessionChanged, VoiceRelay, MediaReady, UploadProgress,
                                   UpdateRequired>;

struct CoreEvent : CoreEventKind {
  using CoreEventKind::CoreEventKind;
  const CoreEventKind& kind() const noexcept { return *this; }
};

// The `type` text of the event's kind: "session.changed", ...
std::string_view type_name(const CoreEvent& e) noexcept;

}  // namespace core::events
