/*
 * Describes three host answers as plain structs, each paired with a `json_record` that lists its
 * members for both reading and writing. The order of that list is also the order of the array form
 * and of the written keys, so it must change together with the positional initialisers that build
 * these structs. Optional members may be missing or null in an object but hold their place in an
 * array, and they are written as null when empty. The default values of the other members do not
 * stand in for missing keys.
 */
#pragma once
// Invites: the invite a host made, what a host tells of an invite before it
// is accepted, and the guild joined by accepting one.
#include <cstdint>
#include <optional>
#include <string>

#include "core/wire/guild.hpp"
#include "json/record.hpp"

namespace core::wire {

struct Invite {
  std::string code;
  std::string guild_id;
  std::string creator_id;
  // Signed, and not checked against any range: -5 reads as it is.
  std::optional<std::int64_t> expires_at;
  // No value is distinct from 0. 4294967295 is the largest that reads; one more is refused, not
  // wrapped.
  std::optional<std::uint32_t> max_uses;
  std::uint32_t uses = 0;
  std::string link;
  friend bool operator==(const Invite&, const Invite&) = default;
  friend constexpr auto json_record(json::tag<Invite>) {
    return json::record("Invite", json::field("code", &Invite::code), json::field("guild_id", &Invite::guild_id),
                        json::field("creator_id", &Invite::creator_id),
                        json::field("expires_at", &Invite::expires_at), json::field("max_uses", &Invite::max_uses),
                        json::field("uses", &Invite::uses), json::field("link", &Invite::link));
  }
};

// Eight elements in array form. A missing `admin_readable` is refused, so an unset flag cannot
// pass for false.
struct InvitePreview {
  std::string code;
  std::string guild_id;
  std::string guild_name;
  std::optional<std::string> icon_sha256;
  std::uint32_t member_count = 0;
  std::optional<std::int64_t> expires_at;
  std::string origin;  // the origin the host names for itself
  bool admin_readable = false;
  friend bool operator==(const InvitePreview&, const InvitePreview&) = default;
  friend constexpr auto json_record(json::tag<InvitePreview>) {
    return json::record("InvitePreview", json::field("code", &InvitePreview::code),
                        json::field("guild_id", &InvitePreview::guild_id),
                        json::field("guild_name", &InvitePreview::guild_name),
                        json::field("icon_sha256", &InvitePreview::icon_sha256),
                        json::field("member_count", &InvitePreview::member_count),
                        json::field("expires_at", &InvitePreview::expires_at),
                        json::field("origin", &InvitePreview::origin),
                        json::field("admin_readable", &InvitePreview::admin_readable));
  }
};

// A wrapper with one member, so its array form has an extra bracket around the guild's own.
struct AcceptInviteResp {
  GuildFull guild;
  friend bool operator==(const AcceptInviteResp&, const AcceptInviteResp&) = default;
  friend constexpr auto json_record(json::tag<AcceptInviteResp>) {
    return json::record("AcceptInviteResp", json::field("guild", &AcceptInviteResp::guild));
  }
};

}  // namespace core::wire
