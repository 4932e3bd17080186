#pragma once
// Small records and enumerations that requests and answers share.
#include <cstdint>
#include <string>

#include "json/record.hpp"
#include "proto/links.hpp"

namespace core::view {

// The interface language; System follows the desktop's language.
enum class Language : std::uint8_t { System, Fr, En };
constexpr auto json_enum(json::tag<Language>) {
  using enum Language;
  return json::enumeration<Language>({{System, "system"}, {Fr, "fr"}, {En, "en"}});
}

enum class MediaKind : std::uint8_t { Avatar, Attachment };
constexpr auto json_enum(json::tag<MediaKind>) {
  using enum MediaKind;
  return json::enumeration<MediaKind>({{Avatar, "avatar"}, {Attachment, "attachment"}});
}

// One guild on one host (the host's origin as the pages know it).
struct GuildRef {
  std::string host;
  std::string guild_id;
  friend bool operator==(const GuildRef&, const GuildRef&) = default;
  friend constexpr auto json_record(json::tag<GuildRef>) {
    return json::record("GuildRef", json::field("host", &GuildRef::host),
                        json::field("guild_id", &GuildRef::guild_id));
  }
};

}  // namespace core::view

// Where a host is and how it is trusted, in the form the pages know.
namespace proto::links {
constexpr auto json_record(json::tag<HostRef>) {
  return json::record("HostRef", json::field("origin", &HostRef::origin), json::field("host", &HostRef::host),
                      json::field("port", &HostRef::port), json::field("pin", &HostRef::pin),
                      json::field("lan", &HostRef::lan));
}
}  // namespace proto::links
