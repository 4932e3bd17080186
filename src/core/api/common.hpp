#pragma once
// Small records and enumerations that requests and answers share.
#include <cstdint>
#include <string>

namespace core::api {

// The interface language; System follows the desktop's language.
enum class Language : std::uint8_t { System, Fr, En };

enum class MediaKind : std::uint8_t { Avatar, Attachment };

// One guild on one host (the host's origin as the pages know it).
struct GuildRef {
  std::string host;
  std::string guild_id;
  friend bool operator==(const GuildRef&, const GuildRef&) = default;
};

}  // namespace core::api
